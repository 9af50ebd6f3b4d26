/*
 * Drives the launcher's window through a Tcl interpreter and checks that its status line, game
 * line, Extract and Play buttons follow what is on disk and in the path field. The tests also
 * check that a path committed by Return, focus loss, a button press, browsing or pasting is
 * trimmed and stored in the settings. StateTest adds helpers that read the game label and the path
 * field's Tcl variable. door() gives the object whose _refresh_state, _commit_path,
 * _browse_package and _launch_game the tests call directly. Most tests set up folders before
 * start(), so the window first sees that disk; tests that make a save fail capture stderr, and two
 * skip unless a tmpfs can be mounted.
 */
#include <cstdlib>

#include "gui_fixture.h"
#include "launcher/core/config.h"
#include "launcher/core/internal/provision.h"
#include "launcher/core/provision.h"
#include "support/write_limits.h"

namespace gui_test {
namespace {

using launcher::LauncherApp;

class StateTest : public GuiTest {
  protected:
    // Reads the label's options through cget, so the tests compare exactly what Tk shows rather
    // than the app's own copy.
    std::string exe_text() { return tcl({door().exe_status(), "cget", "-text"}); }
    std::string exe_colour() { return tcl({door().exe_status(), "cget", "-fg"}); }
    // The path field's contents live in this Tcl variable; type_path writes it directly, which
    // changes the field without committing anything to the settings.
    std::string entry() { return interp->get_var(LauncherApp::PACKAGE_PATH); }
    void type_path(const std::string& text) { interp->set_var(LauncherApp::PACKAGE_PATH, text); }
    // Tk delivers key events to the focused widget, so focus is forced and flushed with update
    // before <Return> is generated; the second update lets the binding run before the test reads
    // the results.
    void press_return() {
        tcl({"focus", "-force", door().path_entry()});
        tcl({"update"});
        tcl({"event", "generate", door().path_entry(), "<Return>"});
        tcl({"update"});
    }
};

// Tests compare whole status strings, so any change to the window's wording must be matched here.
const char* const READY = "\u2713  Game data extracted. Ready to play.";
const char* const SELECTED =
    "Package selected. Click \u201CExtract Game Data\u201D once before playing.";
const char* const SELECT = "Select your XBLA package to get started.";

TEST_F(StateTest, RefreshFollowsTheDisk) {
    // Worked rows: ready data with no game (row 4) gives READY with Extract on but Play off, so
    // Play needs both. Row 5 (ready with game but empty path) gives Play on but Extract off, so
    // Extract needs a package file that exists. Row 7 shows that a marker without extracted data
    // does not count as ready.
    const struct {
        bool exe, ready, stale_marker;
        const char* path;  // "": empty, "missing", "exists"
        const char* status;
        bool extract, play;
    } cases[] = {
        {false, false, false, "", SELECT, false, false},
        {true, false, false, "missing", SELECT, false, false},
        {true, false, false, "exists", SELECTED, true, false},
        {false, true, false, "exists", READY, true, false},
        {true, true, false, "", READY, false, true},
        {true, true, false, "exists", READY, true, true},
        {true, false, true, "exists", SELECTED, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " exe=" + std::to_string(c.exe) + " path=" + c.path);
        // Each row clears the data folder and the game so nothing from the previous row leaks in;
        // the app starts once, and only the refresh at 61 sees the new disk.
        fs::remove_all(layout.DATA_DIR);
        fs::remove_all(layout.APP_DIR / std::string(launcher::EXE_NAME));
        if (c.exe) make_exe();
        if (c.ready) make_ready();
        if (c.stale_marker) touch(layout.EXTRACT_MARKER);
        // The space in the file name checks that paths with spaces are handled; for "missing" the
        // name is still typed but the file was removed at 57.
        const auto pkg = tmp.path() / "pkg file.bin";
        fs::remove(pkg);
        if (std::string(c.path) == "exists") touch(pkg);
        if (!app) start();
        type_path(std::string(c.path).empty() ? "" : pkg.string());
        door()._refresh_state();
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(door().extract_btn().enabled(), c.extract);
        EXPECT_EQ(door().play_btn().enabled(), c.play);
        // The marker must survive only when the data is really ready; in the stale-marker row the
        // refresh removes it.
        EXPECT_EQ(fs::exists(layout.EXTRACT_MARKER), c.ready);
        // The game label shows the full path when the game is found and a build-it-first warning
        // otherwise; both colours are compared as literal strings.
        if (c.exe) {
            EXPECT_EQ(exe_text(),
                      "Using:  " + (layout.APP_DIR / std::string(launcher::EXE_NAME)).string());
            EXPECT_EQ(exe_colour(), "#b0a08c");
        } else {
            EXPECT_EQ(exe_text(),
                      "\u26A0  rozozazoro not found next to the launcher or in the build output "
                      "\u2014 build it first (see README.md).");
            EXPECT_EQ(exe_colour(), "#e8897a");
        }
    }
}

// A release carries the game in its payload: when it is still missing, its player is sent to the
// release's own README, never told to build the game.
TEST_F(StateTest, AMissingGameInAReleasePointsAtItsReadme) {
    // A payload folder alone makes the layout a release, so with no game set up the warning names
    // the README instead of a build.
    fs::create_directories(layout.PAYLOAD_DIR);
    start();
    EXPECT_EQ(exe_text(),
              "\u26A0  rozozazoro could not be set up next to the launcher \u2014 see "
              "\u201CIf something goes wrong\u201D in README.txt.");
    EXPECT_EQ(exe_colour(), "#e8897a");
}

// The single file runs its launcher from a folder of its own and keeps the player's README.txt
// in the data folder beside itself: the text points there.
TEST_F(StateTest, AMissingGameOfTheSingleFilePointsAtTheReadmeInTheDataFolder) {
    // The layout is rebuilt with the launcher in its own folder before start(), so the window uses
    // it and the warning names the README by its path inside the data folder.
    layout = launcher::make_layout({app_dir, tmp.path() / "unpacked" / "launcher-files"});
    start();
    EXPECT_EQ(exe_text(),
              "\u26A0  rozozazoro could not be set up next to the launcher \u2014 see "
              "\u201CIf something goes wrong\u201D in RozozAzoro-Data/README.txt.");
}

// The player deletes the data folder while the window is open, then extracts: the folder comes
// back with the game set up again from the payload and the settings the window shows, so that
// the next start is the same.
TEST_F(StateTest, ADataFolderDeletedWhileTheWindowIsOpenComesBackWhole) {
    // provision_game copies the payload's game and its version stamp "1" into GAME_DIR; it must
    // report no warning, or the rest of the test starts from a broken setup.
    const auto game = layout.GAME_DIR / std::string(launcher::EXE_NAME);
    touch(layout.PAYLOAD_DIR / std::string(launcher::EXE_NAME), "game");
    touch(layout.PAYLOAD_DIR / "payload_version.txt", "1");
    ASSERT_EQ(launcher::provision_game(layout).warning, std::nullopt);
    const auto pkg = tmp.path() / "p.bin";
    touch(pkg);
    launcher::save_config(layout, {pkg.string(), true});
    start();
    ASSERT_EQ(exe_text(), "Using:  " + game.string());
    // The refresh at 114 runs with no data folder at all; the one after make_ready must restore
    // the game from the payload, its stamp and the settings file with "\n" line ends.
    fs::remove_all(layout.DATA_DIR);
    door()._refresh_state();
    make_ready();  // as the extraction leaves it, ending with a refresh
    door()._refresh_state();
    EXPECT_EQ(exe_text(), "Using:  " + game.string());
    EXPECT_EQ(read(game), "game");
    EXPECT_EQ(launcher::_payload_stamp(layout.GAME_DIR), "1");
    EXPECT_EQ(read(layout.CONFIG_PATH), launcher::format_config({pkg.string(), true}, "\n"));
    EXPECT_EQ(status(), READY);
    EXPECT_TRUE(door().play_btn().enabled());
}

// Removing one raw file makes the extraction incomplete: the refresh drops to SELECT (no path is
// typed) and deletes the marker. Putting the file back does not bring readiness back, because only
// an extraction writes the marker again.
TEST_F(StateTest, ADeletedRawFileUnreadiesUntilTheNextExtraction) {
    make_ready();
    make_exe();
    start();
    EXPECT_EQ(status(), READY);
    fs::remove(layout.GAME_DATA_DIR / "RAWFiles" / "lextab.dat");
    door()._refresh_state();
    EXPECT_EQ(status(), SELECT);
    EXPECT_FALSE(fs::exists(layout.EXTRACT_MARKER));
    touch(layout.GAME_DATA_DIR / "RAWFiles" / "lextab.dat");
    door()._refresh_state();
    EXPECT_EQ(status(), SELECT);
    EXPECT_FALSE(door().play_btn().enabled());
}

// Trimming order shown by the rows: outer white space first, then one pair of double quotes, then
// one pair of single quotes. For example, '""p""' loses only its single quotes and keeps the
// doubled quotes inside, and white space inside the quotes is never trimmed.
TEST_F(StateTest, ReturnCommitsTheTrimmedPathToEntryAndSettings) {
    const auto pkg = tmp.path() / "My Game.bin";
    touch(pkg);
    start();
    show();
    const auto p = pkg.string();
    const struct {
        std::string typed, expected;
    } cases[] = {
        {"  \"" + p + "\"  ", p},
        {"'\"\"" + p + "\"\"'", "\"\"" + p + "\"\""},  // double quotes go first, then single
        {"\"' " + p + " '\"", " " + p + " "},          // white space inside the quotes stays
        {"'" + p + "'", p},
    };
    for (const auto& c : cases) {
        type_path(c.typed);
        press_return();
        EXPECT_EQ(entry(), c.expected) << c.typed;
        EXPECT_EQ(door().config().package_path, c.expected);
        // Every commit rewrites the settings with the committed path and autoplay false, even when
        // the path names no file.
        EXPECT_EQ(read(layout.CONFIG_PATH), launcher::format_config({c.expected, false}, "\n"));
    }
    // Builds "\"" + p + "\""; the file exists, so this final commit turns the status to SELECTED.
    type_path(std::string(1, '"').append(p).append(1, '"'));
    press_return();
    EXPECT_EQ(entry(), pkg.string());
    EXPECT_EQ(read(layout.CONFIG_PATH), launcher::format_config({pkg.string(), false}, "\n"));
    EXPECT_EQ(status(), SELECTED);
}

// Moving focus from the field to the root window commits like Return and trims the spaces; the
// path need not exist to be stored.
TEST_F(StateTest, FocusLossCommitsToo) {
    start();
    show();
    type_path("  /somewhere/else.bin ");
    tcl({"focus", "-force", door().path_entry()});
    tcl({"update"});
    tcl({"focus", "-force", "."});
    tcl({"update"});
    EXPECT_EQ(entry(), "/somewhere/else.bin");
    EXPECT_EQ(door().config().package_path, "/somewhere/else.bin");
}

// A path typed (or pasted) and then clicked past: the button's press commits it first, and
// then acts on it, whichever button it is. Extract was grey before the commit.
TEST_F(StateTest, AButtonPressedWhileThePathIsTypedCommitsItFirst) {
    const auto pkg = tmp.path() / "p.bin";
    // The file's content is not a package, so the extraction started by the press fails and shows
    // a dialog that proves Extract really ran.
    touch(pkg, "not a package");
    start();
    show();
    EXPECT_FALSE(door().extract_btn().enabled());
    tcl({"focus", "-force", door().path_entry()});
    tcl({"update"});
    type_path(" \"" + pkg.string() + "\" ");
    // The press is generated on Extract's widget at a point inside it while Extract is still
    // disabled; the commit made by the press must enable it in time for the same press to act.
    tcl({"event", "generate", door().extract_btn().path(), "<ButtonPress-1>", "-x", "20", "-y",
         "10"});
    tcl({"update"});
    EXPECT_EQ(launcher::load_config(layout).package_path, pkg.string());
    EXPECT_EQ(entry(), pkg.string());
    // Extraction runs as a job, so the test polls for the dialog rather than expecting it right
    // after update.
    wait_until([&] { return !dialogs().empty(); }, "the extraction of the typed path to fail");
    ASSERT_EQ(dialogs().size(), 1u);
    EXPECT_EQ(dialogs()[0].first, "Extraction failed");
    // Pressed with the focus elsewhere, a button does not commit what the field holds.
    wait_for_job();
    tcl({"focus", "-force", "."});
    tcl({"update"});
    type_path("/elsewhere.bin");
    tcl({"event", "generate", door().play_btn().path(), "<ButtonPress-1>", "-x", "20", "-y", "10"});
    tcl({"update"});
    EXPECT_EQ(launcher::load_config(layout).package_path, pkg.string());
}

TEST_F(StateTest, CommittingAnUnchangedPathOnlyRefreshes) {
    const auto pkg = tmp.path() / "p.bin";
    launcher::save_config(layout, {pkg.string(), false});
    // The settings file is back-dated by an hour, so any rewrite would show up as a changed time;
    // the package is created only after start, so the status starts at SELECT.
    const auto before = fs::last_write_time(layout.CONFIG_PATH);
    fs::last_write_time(layout.CONFIG_PATH, before - std::chrono::hours(1));
    start();
    EXPECT_EQ(status(), SELECT);
    touch(pkg);
    // The committed path equals the stored one, so the file keeps its back-dated time while the
    // refresh still moves the status to SELECTED.
    door()._commit_path();
    EXPECT_EQ(fs::last_write_time(layout.CONFIG_PATH), before - std::chrono::hours(1));
    EXPECT_EQ(status(), SELECTED);
}

TEST_F(StateTest, ToggleRewritesTheSettingsAtOnce) {
    launcher::save_config(layout, {"/stored/path", false});
    start();
    type_path("/typed/not/committed");
    show();
    // Toggling autoplay saves the stored path, not the uncommitted text typed at 225.
    tcl({door().autoplay_check(), "invoke"});
    EXPECT_EQ(read(layout.CONFIG_PATH), launcher::format_config({"/stored/path", true}, "\n"));
    tcl({door().autoplay_check(), "invoke"});
    EXPECT_EQ(read(layout.CONFIG_PATH), launcher::format_config({"/stored/path", false}, "\n"));
}

TEST_F(StateTest, BrowseStoresTheChoiceAndCancelChangesNothing) {
    // The brackets and $x are Tcl special characters; the name must reach the field and the
    // settings without Tcl substitution.
    const auto pkg = tmp.path() / "chosen [$x].bin";
    touch(pkg);
    start();
    // This replaces Tk's file dialog with a proc that records its arguments and returns an empty
    // string, which the launcher must treat as cancel and so write no settings.
    tcl({"proc", "tk_getOpenFile", "args", "lappend ::test_browse $args; return {}"});
    door()._browse_package();
    EXPECT_FALSE(fs::exists(layout.CONFIG_PATH));
    const auto args = tcl({"lindex", interp->get_var("test_browse"), "0"});
    EXPECT_EQ(tcl({"dict", "get", args, "-title"}), "Select your Quarn-Oskel XBLA package");
    EXPECT_EQ(tcl({"dict", "get", args, "-filetypes"}), "{{All files} *}");
    // The answer is passed through a global variable, so the proc returns the name as it is,
    // without substituting its special characters.
    interp->set_var("chosen", pkg.string());
    tcl({"proc", "tk_getOpenFile", "args", "return $::chosen"});
    door()._browse_package();
    EXPECT_EQ(entry(), pkg.string());
    EXPECT_EQ(launcher::load_config(layout).package_path, pkg.string());
    EXPECT_EQ(status(), SELECTED);
}

TEST_F(StateTest, BrowseOpensInThePathsFolderOrAtHome) {
    const auto folder = tmp.path() / "My Packages";
    touch(folder / "game.pkg");
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ASSERT_FALSE(home.empty());
    // The initial folder is the parent of the typed path when that folder exists, even if the file
    // does not, after trimming; a missing folder, a bare name or an empty field falls back to
    // HOME.
    const struct {
        std::string path, folder;
    } cases[] = {
        {(folder / "game.pkg").string(), folder.string()},
        {(folder / "gone.pkg").string(), folder.string()},  // the file need not exist
        {"  " + folder.string() + "  ", folder.string()},
        {(tmp.path() / "nowhere" / "game.pkg").string(), home},
        {"game.pkg", home},
        {"", home},
    };
    start();
    for (const auto& c : cases) {
        type_path(c.path);
        // Clearing test_browse each round keeps index 0 for this round's call; cancelling must
        // leave the field exactly as typed.
        interp->set_var("test_browse", "");
        door()._browse_package();  // cancelled
        const auto args = tcl({"lindex", interp->get_var("test_browse"), "0"});
        EXPECT_EQ(tcl({"dict", "get", args, "-initialdir"}), c.folder) << c.path;
        EXPECT_EQ(entry(), c.path);
    }
}

const char* const MOVE_ADVICE =
    "Move the launcher's folder to one you can write to (a Games folder in your home or "
    "Documents, for example) and start it there.";

TEST_F(StateTest, AFailedSaveIsExplainedInTheStatusLineAndTheRefreshStillRuns) {
    const auto pkg = tmp.path() / "p.bin";
    touch(pkg);
    start();
    show();
    // A regular file sits where the data folder belongs, so creating that folder fails whatever
    // the permissions.
    touch(layout.DATA_DIR, "a file where the data folder belongs");  // fails even for root
    for (const bool browse : {false, true}) {
        SCOPED_TRACE(browse ? "browse" : "commit");
        // The in-memory path is cleared each round, so both rounds are a change that tries to
        // save.
        door().config().package_path.clear();
        testing::internal::CaptureStderr();
        if (browse) {
            interp->set_var("test_browse_answer", pkg.string());
            door()._browse_package();
        } else {
            type_path(pkg.string());
            press_return();
        }
        const auto err = testing::internal::GetCapturedStderr();
        // The save error goes to stderr with the folder's path, while the field and memory still
        // hold the new path.
        EXPECT_NE(err.find(layout.DATA_DIR.string()), std::string::npos) << err;
        EXPECT_EQ(entry(), pkg.string());
        EXPECT_EQ(door().config().package_path, pkg.string());
        EXPECT_EQ(
            status().rfind("\u26A0  The launcher cannot save your settings next to itself (", 0),
            0u)
            << status();
        EXPECT_NE(status().find(layout.DATA_DIR.string() + "). " + MOVE_ADVICE), std::string::npos)
            << status();
        // Extract being enabled shows the refresh ran after the failed save; the error appears in
        // the status line, never as a dialog.
        EXPECT_TRUE(door().extract_btn().enabled());
        EXPECT_TRUE(dialogs().empty());
    }
    testing::internal::CaptureStderr();
    // Toggling autoplay goes through the same failing save and gives the same advice.
    tcl({door().autoplay_check(), "invoke"});
    testing::internal::GetCapturedStderr();
    EXPECT_NE(status().find(MOVE_ADVICE), std::string::npos) << status();
}

TEST_F(StateTest, APathTheSettingsCannotHoldIsExplainedWithoutTheAdvice) {
    start();
    // The control character \x01 is something the settings cannot hold, so the message blames the
    // path and gives no advice to move the folder.
    type_path("/x/\x01.bin");
    testing::internal::CaptureStderr();
    door()._commit_path();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status().rfind("\u26A0  Settings not saved: the package path holds characters", 0),
              0u)
        << status();
    EXPECT_EQ(status().find("Move the launcher"), std::string::npos);
}

// The player's case: the launcher's folder is on a read-only mount. Root writes through
// permission bits, so only a mount shows it; skipped where mounting is not allowed.
TEST_F(StateTest, OnAReadOnlyMountTheSaveIsExplainedAndExtractionSaysWhyItFails) {
    const auto pkg = tmp.path() / "p.bin";
    touch(pkg);
    // The timeout bounds the mount call, and a non-zero exit skips the test. The guard's
    // destructor unmounts on every exit from the test, including a failed ASSERT.
    const std::string mount =
        "timeout 30 mount -t tmpfs -o ro,size=64k tmpfs '" + app_dir.string() + "'";
    if (std::system((mount + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot mount here: " << mount;
    struct Unmount {
        std::string dir;
        ~Unmount() { std::system(("timeout 30 umount '" + dir + "'").c_str()); }
    } unmount{app_dir.string()};
    start();
    show();
    type_path(pkg.string());
    testing::internal::CaptureStderr();
    press_return();
    testing::internal::GetCapturedStderr();
    // The status carries the system's error text as well as the advice, and Extract stays enabled
    // so the player can still try it.
    EXPECT_NE(status().find("Read-only file system"), std::string::npos) << status();
    EXPECT_NE(status().find(MOVE_ADVICE), std::string::npos) << status();
    ASSERT_TRUE(door().extract_btn().enabled());
    // The extraction fails for the same reason, and its dialog says so.
    door()._extract_clicked();
    wait_for_job();
    ASSERT_EQ(dialogs().size(), 1u);
    EXPECT_EQ(dialogs()[0].first, "Extraction failed");
    EXPECT_NE(dialogs()[0].second.find("Read-only file system"), std::string::npos)
        << dialogs()[0].second;
}

TEST_F(StateTest, PastedHomeAndFileUriFormsBecomeThePath) {
    const auto home = tmp.path() / "home of p";
    const auto pkg = home / "My Games" / "pkg.bin";
    touch(pkg);
    // HOME is changed inside the interpreter before start, so "~" expands to the temporary home;
    // it is put back at the end of the test.
    const std::string saved_home = interp->get_var("::env(HOME)");
    interp->set_var("::env(HOME)", home.string());
    start();
    show();
    // The three forms: a ~ path, a file URI with %20 for the space, and a quoted, padded URI
    // ending in a newline with %2E in the name. Each must decode to the same file.
    for (const std::string& pasted : std::vector<std::string>{
             "~/My Games/pkg.bin", "file://" + (home / "My%20Games" / "pkg.bin").string(),
             "  \"file://" + (home / "My Games" / "pkg%2Ebin").string() + "\"\n"}) {
        type_path("");
        tcl({"clipboard", "clear"});
        tcl({"clipboard", "append", pasted});
        tcl({"focus", "-force", door().path_entry()});
        tcl({"event", "generate", door().path_entry(), "<<Paste>>"});
        tcl({"update"});
        // Committed once it is in, without Return.
        EXPECT_EQ(entry(), pkg.string()) << pasted;
        EXPECT_EQ(launcher::load_config(layout).package_path, pkg.string());
        EXPECT_EQ(status(), SELECTED);
        // Clearing the in-memory path makes the next paste a change rather than an unchanged
        // commit.
        door().config().package_path.clear();
    }
    interp->set_var("::env(HOME)", saved_home);
}

// An update cut short by a full disk: start-up warned, and Play tries the update again before it
// starts anything. While the disk stays full it gives the same "Setup" warning and starts
// nothing (not the old game on half-new files); once there is room the update goes in and the
// new game is what starts. Its program is not one the system can run, so the start fails
// after the window has gone instead of replacing this test.
TEST_F(StateTest, PlayOverAnUpdateCutShortFinishesItFirst) {
    const auto game = layout.GAME_DIR / std::string(launcher::EXE_NAME);
    const auto put_payload = [&](const std::string& version, std::size_t pak_size) {
        touch(layout.PAYLOAD_DIR / std::string(launcher::EXE_NAME), "game " + version);
        touch(layout.PAYLOAD_DIR / "librender.so", "lib " + version);
        touch(layout.PAYLOAD_DIR / "assets.pak", std::string(pak_size, version[1]));
        touch(layout.PAYLOAD_DIR / "payload_version.txt", version);
    };
    // GAME_DIR sits on a 256 KiB tmpfs; v1 fits, and after the filler is written v2's pak cannot
    // be written, so provisioning fails and names assets.pak.
    test_support::SmallFileSystem small(layout.GAME_DIR, 256 * 1024);
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    put_payload("v1", 4096);
    ASSERT_EQ(launcher::provision_game(layout).warning, std::nullopt);
    put_payload("v2", 96 * 1024);
    small.fill(layout.GAME_DIR / "filler", 32 * 1024);
    const auto at_start = launcher::provision_game(layout);
    ASSERT_EQ(at_start.outcome, launcher::Provisioned::failed);
    const std::string warning = at_start.warning.value_or("");
    EXPECT_EQ(warning,
              "Could not set up the game files next to the launcher:\nNo space left on "
              "device: " +
                  (layout.GAME_DIR / "assets.pak").string());

    // Marking the data ready makes Play enabled despite the half-done update.
    make_ready();
    start();
    show();
    EXPECT_TRUE(door().play_btn().enabled());  // Play is how the player tries again
    // Play retries the update first, fails again and starts nothing, showing the same warning in a
    // Setup dialog with a warning icon.
    EXPECT_FALSE(door()._launch_game());
    ASSERT_EQ(dialogs().size(), 1u);
    EXPECT_EQ(dialogs()[0].first, "Setup");
    // The box wraps a long path after its separators.
    std::string shown = dialogs()[0].second;
    // Removes each newline that follows a "/", so "/a/\nb" becomes "/a/b" and the text can be
    // compared with the plain warning.
    for (std::size_t at; (at = shown.find("/\n")) != std::string::npos;) shown.erase(at + 1, 1);
    EXPECT_EQ(shown, warning);
    EXPECT_EQ(tcl({"dict", "get", tcl({"lindex", interp->get_var("test_dialogs"), "0"}), "-icon"}),
              "warning");
    EXPECT_TRUE(dialogs_without_window.empty());
    ASSERT_TRUE(interp->main_window_exists());
    EXPECT_EQ(status(), READY);
    // A folder holding a mix of v1 and v2 files carries no payload stamp.
    EXPECT_EQ(launcher::_payload_stamp(layout.GAME_DIR), std::nullopt);  // no stamp over a mix

    fs::remove(layout.GAME_DIR / "filler");
    // The current directory is saved and restored in case the launch changed it.
    const auto cwd = fs::current_path();
    // With room freed, the update completes and the game is started; the window is gone by then,
    // so the exec failure is reported with no window and the earlier dialog count stays one.
    EXPECT_FALSE(door()._launch_game());
    fs::current_path(cwd);
    EXPECT_EQ(dialogs().size(), 1u);
    EXPECT_EQ(dialogs_without_window, (std::vector<std::pair<std::string, std::string>>{
                                          {"Failed to launch", "Exec format error"}}));
    EXPECT_EQ(read(game), "game v2");
    EXPECT_EQ(read(layout.GAME_DIR / "assets.pak"), std::string(96 * 1024, '2'));
    EXPECT_EQ(launcher::_payload_stamp(layout.GAME_DIR), "v2");
}

}  // namespace
}  // namespace gui_test
