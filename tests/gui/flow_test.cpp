// Extract and Play through the real window, with the job on its worker thread.

#include "gui_fixture.h"
#include "launcher/core/internal/job.h"
#include "launcher/core/job.h"
#include "support/stfs_builder.h"

namespace gui_test {
namespace {

using launcher::LauncherApp;

class FlowTest : public GuiTest {
  protected:
    fs::path package = tmp.path() / "Quarn Oskel.pkg";

    void SetUp() override {
        GuiTest::SetUp();
        const auto xex = test_support::sample_xex_bytes();
        touch(tmp.path() / "xex", std::string(xex.begin(), xex.end()));
        tested_digest = launcher::_hash_file(tmp.path() / "xex");
    }
    void write_sample() {
        const auto bytes = test_support::build_package(test_support::sample_package_recipe());
        touch(package, std::string(bytes.begin(), bytes.end()));
    }
    void click(const launcher::ui::RoundedButton& b) {
        tcl({"event", "generate", b.path(), "<ButtonPress-1>", "-x", "5", "-y", "5"});
    }
    void type_path(const std::string& p) { interp->set_var(LauncherApp::PACKAGE_PATH, p); }
};

TEST_F(FlowTest, ExtractNeedsAnExistingPath) {
    start();
    for (const std::string& p : {std::string(), (tmp.path() / "nothing-here").string()}) {
        type_path(p);
        door()._extract_clicked();
    }
    EXPECT_EQ(dialogs(), (std::vector<std::pair<std::string, std::string>>(
                             2, {"Error", "Select a valid package file first."})));
    EXPECT_FALSE(app->job_running());
}

TEST_F(FlowTest, ExtractionUsesTheTypedPathAndEndsReady) {
    write_sample();
    make_exe();
    const auto older = tmp.path() / "older.bin";  // stored and existing: Extract is enabled
    touch(older);
    launcher::save_config(layout, {older.string(), false});
    start();
    show();
    type_path(package.string());  // typed, never committed
    click(door().extract_btn());
    EXPECT_TRUE(app->job_running());
    EXPECT_FALSE(door().extract_btn().enabled());
    EXPECT_FALSE(door().play_btn().enabled());
    wait_for_job();
    EXPECT_FALSE(app->job_running());
    EXPECT_EQ(status(), "\u2713  Game data extracted. Ready to play.");
    EXPECT_TRUE(door().play_btn().enabled());
    EXPECT_TRUE(door().extract_btn().enabled());
    EXPECT_EQ(tcl({door().progress().path(), "coords", door().progress().fill_item()}).substr(0, 9),
              "4.0 0.0 5");
    EXPECT_EQ(tcl({door().progress().path(), "itemcget", door().progress().fill_item(), "-state"}),
              "normal");
    EXPECT_TRUE(dialogs().empty());
    EXPECT_EQ(launcher::load_config(layout).package_path, older.string());
    EXPECT_NE(read(layout.EXTRACT_MARKER).find(" files extracted from Quarn Oskel.pkg\n"),
              std::string::npos);
}

TEST_F(FlowTest, AFailureShowsItsDialogAndTheRefreshHasTheLastWord) {
    touch(package, "PK\x03\x04 a zip, not a package");
    start();
    type_path(package.string());
    door()._extract_clicked();
    wait_for_job();
    const std::string msg = "not an STFS package (magic=b'PK\\x03\\x04'): " + package.string();
    EXPECT_EQ(dialogs(),
              (std::vector<std::pair<std::string, std::string>>{{"Extraction failed", msg}}));
    EXPECT_EQ(status(),
              "Package selected. Click \u201CExtract Game Data\u201D once before playing.");
    EXPECT_TRUE(door().extract_btn().enabled());
    // Only the data folder's lock file, which the job takes first.
    EXPECT_EQ(std::distance(fs::directory_iterator(layout.DATA_DIR), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_regular_file(layout.DATA_DIR / ".extraction.lock"));
}

TEST_F(FlowTest, TheFinalRefreshRunsEvenInsideTheFailureDialog) {
    touch(package, "nope");
    start();
    show();
    type_path(package.string());
    // A dialog that runs a nested event loop, as the real one does, and notes the status then.
    tcl({"proc", "tk_messageBox", "args",
         "after 200 {set ::dialog_done 1}; vwait ::dialog_done; lappend ::test_dialogs $args; "
         "set ::status_in_dialog $::status_text; return ok"});
    door()._extract_clicked();
    wait_for_job();
    EXPECT_EQ(dialogs().size(), 1u);
    EXPECT_EQ(interp->get_var("status_in_dialog"),
              "Package selected. Click \u201CExtract Game Data\u201D once before playing.");
    EXPECT_EQ(status(),
              "Package selected. Click \u201CExtract Game Data\u201D once before playing.");
    EXPECT_FALSE(app->job_running());
}

TEST_F(FlowTest, ARefreshDuringTheJobKeepsBothButtonsDisabled) {
    make_ready();
    make_exe();
    write_sample();
    start();
    type_path(package.string());
    door()._extract_clicked();
    ASSERT_TRUE(app->job_running());
    // Return in the entry while the job runs: no event has been handled since, so the job's
    // last posting, which ends it, cannot have run.
    door()._commit_path();
    ASSERT_TRUE(app->job_running());
    EXPECT_FALSE(door().extract_btn().enabled());
    EXPECT_FALSE(door().play_btn().enabled());
    door()._extract_clicked();  // a second click does not start a second job
    wait_for_job();
    EXPECT_TRUE(door().play_btn().enabled());
    EXPECT_TRUE(dialogs().empty());
}

TEST_F(FlowTest, TheJobOwnsTheStatusLineAndTheBarUntilItsLastRefresh) {
    make_ready();  // a refresh from the disk would say "ready"
    make_exe();
    write_sample();
    start();
    show();
    door().progress().set(100);  // the last run's full bar
    type_path(package.string());
    tcl({"focus", "-force", door().path_entry()});
    tcl({"update"});
    door()._extract_clicked();
    EXPECT_EQ(tcl({door().progress().path(), "itemcget", door().progress().fill_item(), "-state"}),
              "hidden");
    // Handle the job's postings one at a time and stop at its first: the job's own last
    // posting, which ends it, has then not run yet, whatever the worker has done meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (status() != "Reading package..." && std::chrono::steady_clock::now() < deadline) {
        if (!interp->do_pending_event()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(status(), "Reading package...");
    ASSERT_TRUE(app->job_running());
    for (const char* key : {"<Return>", "<FocusOut>"}) {  // both commit the path and refresh
        tcl({"event", "generate", door().path_entry(), key});
        EXPECT_EQ(status(), "Reading package...") << key;
    }
    EXPECT_EQ(tcl({door().progress().path(), "itemcget", door().progress().fill_item(), "-state"}),
              "hidden");
    wait_for_job();
    EXPECT_EQ(status(), "\u2713  Game data extracted. Ready to play.");
    EXPECT_EQ(tcl({door().progress().path(), "itemcget", door().progress().fill_item(), "-state"}),
              "normal");
}

// The player closed the window while the worker runs on: what it posts then is dropped.
TEST_F(FlowTest, PostingsThatArriveAfterTheWindowIsGoneTouchNothing) {
    start();
    show();
    const auto post = app->poster();
    const std::string before = status();
    tcl({"destroy", "."});
    bool ran = false;
    std::thread([&, post] {
        post([&](LauncherApp&) { ran = true; });
        post._set_status("Extracting default.xex (1/9)...");
        post._set_progress(50);
        post.failure_dialog("The package could not be read.");
    }).join();
    interp->update();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(dialogs().empty());
    EXPECT_EQ(status(), before);
}

TEST_F(FlowTest, PlayWithMissingDataShowsWhyAndRefreshes) {
    make_exe();
    touch(layout.EXTRACT_MARKER);  // stale: no files
    start();
    EXPECT_FALSE(door()._launch_game());
    EXPECT_EQ(
        dialogs(),
        (std::vector<std::pair<std::string, std::string>>{
            {"Game data missing",
             "The extracted game data is missing or incomplete (was RozozAzoro-Data\\game_data "
             "deleted or moved?). Click \u201CExtract Game Data\u201D again before playing."}}));
    EXPECT_FALSE(fs::exists(layout.EXTRACT_MARKER));
}

TEST_F(FlowTest, PlayWithoutExecutableSaysSo) {
    make_ready();
    start();
    EXPECT_FALSE(door()._launch_game());
    EXPECT_EQ(
        dialogs(),
        (std::vector<std::pair<std::string, std::string>>{{"Error", "rozozazoro not found."}}));
    EXPECT_TRUE(interp->main_window_exists());
}

TEST_F(FlowTest, SavesFolderThatCannotBeCreatedStopsTheLaunch) {
    make_ready();
    make_exe();
    touch(layout.SAVES_DIR.parent_path() / "saves", "a file in the way");
    start();
    EXPECT_FALSE(door()._launch_game());
    const auto d = dialogs();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].first, "Failed to launch");
    // The box wraps a long path after its separators.
    std::string shown = d[0].second;
    for (std::size_t at; (at = shown.find("/\n")) != std::string::npos;) shown.erase(at + 1, 1);
    EXPECT_NE(shown.find(layout.SAVES_DIR.string()), std::string::npos) << d[0].second;
    EXPECT_TRUE(interp->main_window_exists());
}

TEST_F(FlowTest, AFolderNamedLikeTheGameFailsToStartWithoutTheWindow) {
    make_ready();
    fs::create_directories(layout.APP_DIR / std::string(launcher::EXE_NAME));
    start();
    show();
    const auto cwd = fs::current_path();
    click(door().play_btn());  // the window goes before the replacement is tried
    fs::current_path(cwd);
    EXPECT_FALSE(interp->main_window_exists());
    ASSERT_EQ(dialogs_without_window.size(), 1u);
    EXPECT_EQ(dialogs_without_window[0].first, "Failed to launch");
    EXPECT_EQ(dialogs_without_window[0].second, "Permission denied");
}

}  // namespace
}  // namespace gui_test
