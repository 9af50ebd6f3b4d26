// A real Tk main window and a LauncherApp over a temporary folder, with dialogs recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "launcher/core/game.h"
#include "launcher/core/game_files.h"
#include "support/app_door.h"
#include "support/temp_dir.h"

namespace gui_test {

namespace fs = std::filesystem;

inline void touch(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class GuiTest : public ::testing::Test {
  protected:
    test_support::ScopedTempDir tmp;
    fs::path app_dir = tmp.path() / "launcher";
    launcher::Layout layout = launcher::make_layout({app_dir, app_dir});
    std::unique_ptr<tk::Interp> interp;
    std::unique_ptr<launcher::LauncherApp> app;
    launcher::AppDoor door() { return {*app}; }
    std::vector<std::pair<std::string, std::string>> dialogs_without_window;
    std::string tested_digest = std::string(64, '0');

    void SetUp() override {
        fs::create_directories(app_dir);
        // Browse gets Tk's dialog, which the recording proc below replaces; the desktop's
        // choosers have tests of their own.
        setenv("QUARN_FILE_CHOOSER", "tk", 1);
        interp =
            std::make_unique<tk::Interp>(std::filesystem::path(), launcher::TCL_SYSTEM_ENCODING);
        // Dialogs answer at once and leave a record: {-icon ... -title ... -message ...}.
        interp->call({"proc", "tk_messageBox", "args", "lappend ::test_dialogs $args; return ok"});
        interp->call({"proc", "tk_getOpenFile", "args",
                      "lappend ::test_browse $args; return $::test_browse_answer"});
        interp->set_var("test_browse_answer", "");
    }

    void TearDown() override {
        wait_for_job();
        app.reset();
        interp.reset();
    }

    void start() {
        app = std::make_unique<launcher::LauncherApp>(
            *interp, layout, tested_digest, [this](const std::string& t, const std::string& m) {
                dialogs_without_window.emplace_back(t, m);
            });
    }

    void show() {
        interp->call({"wm", "geometry", ".", "+0+0"});
        interp->call({"wm", "deiconify", "."});
        // Mapped and drawn: events sent to an unmapped window are dropped.
        wait_until(
            [&] {
                return interp->call({"winfo", "viewable", "."}) == "1";
            },
            "the main window mapped", 10);
        // Without a window manager the keyboard focus follows the pointer, which starts at the
        // screen's centre: outside the window on a large screen. Put it inside.
        interp->call({"event", "generate", ".", "<Motion>", "-warp", "1", "-x", "20", "-y", "20"});
        interp->call({"update"});
    }

    // Runs the event loop until `done` holds; when `seconds` pass first, the test fails saying
    // what it waited for.
    template <typename Done>
    bool wait_until(Done done, const std::string& awaited, int seconds = 30) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            interp->update();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "waited " << seconds << " s in vain for " << awaited;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::string tcl(const tk::Words& words) { return interp->call(words); }

    // Each recorded dialog as {title, message}.
    std::vector<std::pair<std::string, std::string>> dialogs() {
        std::vector<std::pair<std::string, std::string>> out;
        const int n = std::stoi(tcl({"llength", interp->get_var("test_dialogs")}));
        for (int i = 0; i < n; ++i) {
            const auto args = tcl({"lindex", interp->get_var("test_dialogs"), std::to_string(i)});
            out.emplace_back(tcl({"dict", "get", args, "-title"}),
                             tcl({"dict", "get", args, "-message"}));
        }
        return out;
    }

    std::string status() { return interp->get_var(launcher::LauncherApp::STATUS_TEXT); }

    std::string item(const launcher::ui::RoundedButton& b, const std::string& item_id,
                     const char* opt) {
        return tcl({b.path(), "itemcget", item_id, opt});
    }

    void wait_for_job() {
        if (!interp) return;
        wait_until([&] { return !app || !app->job_running(); }, "the extraction job to end", 60);
        interp->update();
    }

    // A complete extraction on disk, as a verified job leaves it.
    void make_ready() {
        std::vector<std::string> names = {std::string(launcher::XEX_NAME)};
        for (const auto name : launcher::RAWFILES_NAMES) {
            names.emplace_back(name);
            names.push_back(std::string(launcher::RAWFILES_DIR) + "/" + std::string(name));
        }
        std::vector<launcher::WrittenFile> written;
        for (const auto& name : names) {
            touch(layout.GAME_DATA_DIR / name);
            written.push_back({name, std::filesystem::file_size(layout.GAME_DATA_DIR / name),
                               std::string(64, '0')});
        }
        std::ofstream(layout.EXTRACT_MARKER)
            << launcher::marker_text(10, "p.bin", std::string(64, '0'), written, "\n");
    }
    void make_exe() { touch(layout.APP_DIR / std::string(launcher::EXE_NAME)); }
};

}  // namespace gui_test
