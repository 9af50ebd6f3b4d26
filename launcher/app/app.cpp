// The application object: its construction, its end, and posting into it from other threads.
#include "launcher/app/app.h"

#include "files/files.h"
#include "launcher/app/theme.h"

namespace launcher {

std::string set_launcher_icon(tk::Interp& root, const std::filesystem::path& icon_png) {
    static constexpr std::string_view IMAGE = "::launcher_icon";
    // Once per interpreter: the large icon costs a few ms to decode and to hand to the display.
    if (root.call({"info", "commands", std::string(IMAGE)}) == IMAGE) return std::string(IMAGE);
    if (!files::exists_quietly(icon_png)) return {};
    try {
        const auto image = root.call({"image", "create", "photo", std::string(IMAGE), "-format",
                                      "png", "-file", files::path_to_utf8(icon_png)});
        try {
            // -default: the message boxes too, which would show Tk's own icon otherwise.
            root.call({"wm", "iconphoto", ".", "-default", image});
        } catch (const tk::TclError&) {
            root.call_noexcept({"image", "delete", image});
            throw;
        }
        return image;
    } catch (const tk::TclError&) {
        // Any problem with the icon leaves the system's default icon.
        return {};
    }
}

ui::Scale scale_like_window(tk::Interp& root) {
    root.call({"tk", "scaling", tk::number(TK_SCALING)});
    const auto scale = ui::choose_scale(tk::desktop_facts(root), WIN_W, WIN_H);
    tk::scale_dialogs(root, scale.factor, scale.fonts);
    return scale;
}

LauncherApp::LauncherApp(tk::Interp& root_interp, Layout layout_value,
                         std::string tested_xex_sha256, DialogWithoutWindow dialog_without_window)
    : root(root_interp),
      layout(std::move(layout_value)),
      tested_xex_sha256_(std::move(tested_xex_sha256)),
      dialog_without_window_(dialog_without_window
                                 ? std::move(dialog_without_window)
                                 : DialogWithoutWindow(show_error_without_window)),
      alive_(std::make_shared<LauncherApp*>(this)) {
    scale_ = scale_like_window(root);
    root.call({"wm", "title", ".", "Quarn-Oskel PC Launcher"});
    root.mark_main_window_owner();
    _set_size();
    root.call({"wm", "resizable", ".", "0", "0"});
    root.call({".", "configure", "-bg", std::string(ui::BG)});
    _set_window_icon();
    config = load_config(layout);
    root.set_var(PACKAGE_PATH, config.package_path);
    root.set_var(AUTO_PLAY, config.auto_play ? "1" : "0");
    root.set_var(STATUS_TEXT, "");
    _build_ui();
    // Whoever sets the status line (the refresh, the job's postings), it keeps to its lines.
    const auto fit_status = root.make_callback([this](const tk::Words&) {
        if (root.main_window_exists())
            _show_fitted(status_label, root.get_var(STATUS_TEXT), STATUS_LINES);
        return std::string();
    });
    root.call({"trace", "add", "variable", STATUS_TEXT, "write", fit_status});
    status_trace_ = fit_status;
    poll_command_ = root.make_callback([this](const tk::Words&) {
        _poll_disk();
        return std::string();
    });
    _refresh_state();
    _poll_disk();
    // Once, at the first map of the window itself (children map too).
    const auto first_map = root.make_callback([this](const tk::Words& args) {
        if (!args.empty() && args[0] == "." && !mapped_) {
            mapped_ = true;
            fit_timer_ = root.call({"after", "idle", tk::list({fit_frame_command_})});
        }
        return std::string();
    });
    fit_frame_command_ = root.make_callback([this](const tk::Words&) {
        fit_timer_.clear();
        _fit_frame();
        return std::string();
    });
    std::string on_map = "+";  // added to the bindings there are
    on_map += tk::list({first_map, "%W"});
    root.call({"bind", ".", "<Map>", on_map});
    tk::on_dpi_change(root, [alive = std::weak_ptr<LauncherApp*>(alive_)](
                                const tk::DesktopFacts& facts, int x, int y) {
        if (const auto app = alive.lock())
            (*app)->_rescale(ui::choose_scale(facts, WIN_W, WIN_H), x, y);
    });
    // Given before the window has the focus, it waits there for it.
    for (const auto* b : {play_btn.get(), extract_btn.get(), browse_btn.get()}) {
        if (b->enabled()) {
            root.call({"focus", b->path()});
            break;
        }
    }
}

LauncherApp::~LauncherApp() {
    alive_.reset();
    for (const auto* timer : {&poll_timer_, &fit_timer_})
        if (!timer->empty()) root.call_noexcept({"after", "cancel", *timer});
    root.call_noexcept({"trace", "remove", "variable", STATUS_TEXT, "write", status_trace_});
    // The widgets' callbacks point into this object: take the window down while they exist.
    if (root.main_window_exists()) root.call_noexcept({"destroy", "."});
}

LauncherApp::Poster LauncherApp::poster() const {
    Poster p;
    p.alive_ = alive_;
    p.queue_ = root.queue();
    return p;
}

void LauncherApp::Poster::operator()(std::function<void(LauncherApp&)> fn) const {
    auto alive = alive_;
    queue_.post([alive, fn = std::move(fn)] {
        // The app goes before its interpreter, so check it first.
        const auto app = alive.lock();
        if (!app || !(*app)->root.main_window_exists()) return;
        fn(**app);
    });
}

void LauncherApp::Poster::_set_status(const std::string& text) const {
    (*this)([text](LauncherApp& app) { app.root.set_var(STATUS_TEXT, text); });
}

void LauncherApp::Poster::_set_progress(double pct) const {
    (*this)([pct](LauncherApp& app) { app.progress->set(pct); });
}

void LauncherApp::Poster::failure_dialog(const std::string& text) const {
    (*this)([text](LauncherApp& app) {
        tk::message_box(app.root, "error", "Extraction failed", text);
    });
}

}  // namespace launcher
