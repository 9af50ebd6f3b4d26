// The window part in this process: Tk, the dialogs that come before the window, the window.
#include <thread>

#include "launcher/app/app.h"
#include "launcher/core/job.h"
#include "launcher/core/platform.h"
#include "launcher/core/process.h"
#include "launcher/core/startup.h"
#include "launcher/window/window_part.h"

namespace launcher {
namespace {

int _run_window(const WindowStart& start) {
    StartFacts facts = start.facts;
    const auto shift_held = [&] { return start.shift_held; };
    StartPlan plan = decide_start(facts, shift_held);
    // The window part lives beside the launcher: its folder tells the layout as well.
    const auto exe = platform::own_executable_path();
    const Layout layout = make_layout(locate_folders(exe, env("APPIMAGE"), env("APPDIR")));
    std::unique_ptr<tk::Interp> root;
    const auto ensure_tk = [&] {
        if (root) return;
        root = std::make_unique<tk::Interp>(layout.RESOURCE_DIR, TCL_SYSTEM_ENCODING, APP_NAME);
        set_launcher_icon(*root, layout.ICON_PNG);  // a box before the window has it too
        scale_like_window(*root);
    };
    if (plan.setup_warning) {
        ensure_tk();
        tk::message_box(*root, "warning", "Setup", *plan.setup_warning);
    }
    if (maybe_autoplay(layout, facts, plan, shift_held, [&] {
            if (root) root->call_noexcept({"destroy", "."});
        }))
        return 0;
    if (plan.launch_error && !plan.window) {
        show_error_without_window(plan.launch_error->title, plan.launch_error->message);
        return 0;
    }
    ensure_tk();
    if (plan.launch_error)
        tk::message_box(*root, "error", plan.launch_error->title, plan.launch_error->message);
    // Trees that start-up set aside go now, where nobody waits for them.
    std::thread([layout] { sweep_removed_trees(layout); }).detach();
    LauncherApp app(*root, layout, start.tested_xex_sha256);
    _center(*root);
    root->call_noexcept({"wm", "deiconify", "."});
    root->main_loop();
    return 0;
}

}  // namespace

int run_window(const WindowStart& start) {
    try {
        return _run_window(start);
    } catch (const std::exception& e) {
        // Tcl/Tk could not start (no display, no script folders) or the window failed.
        platform::show_startup_error(tk::explain_start_failure(e.what()));
        return 1;
    }
}

}  // namespace launcher
