// What the window says and lets the player do, as the player meets it: after a refusal, over a
// path that names no package, during a job, when another launcher changes the data folder, and
// with texts longer than their room.
#include <unistd.h>

#include <cmath>

#include "gui_fixture.h"
#include "launcher/app/internal/window.h"
#include "launcher/core/config.h"
#include "launcher/core/internal/job.h"
#include "launcher/core/job.h"
#include "support/stfs_builder.h"

namespace gui_test {
namespace {

using launcher::LauncherApp;

const char* const READY = "\u2713  Game data extracted. Ready to play.";

class WindowStateTest : public GuiTest {
  protected:
    fs::path package = tmp.path() / "Quarn Oskel.pkg";

    void type_path(const std::string& p) { interp->set_var(LauncherApp::PACKAGE_PATH, p); }
    std::string entry_state() { return tcl({door().path_entry(), "cget", "-state"}); }
    int number(const tk::Words& words) { return std::stoi(tcl(words)); }
    // The bottom edge of a widget, in the toplevel's coordinates.
    int bottom(const std::string& w) {
        return number({"winfo", "rooty", w}) - number({"winfo", "rooty", "."}) +
               number({"winfo", "height", w});
    }
    void use_sample_digest() {
        const auto xex = test_support::sample_xex_bytes();
        touch(tmp.path() / "xex", std::string(xex.begin(), xex.end()));
        tested_digest = launcher::_hash_file(tmp.path() / "xex");
    }
};

// Over a ready game, a refused package leaves the game playable and says both things.
TEST_F(WindowStateTest, ARefusalOverAReadyGameSaysSoAndPlayStaysLive) {
    make_ready();
    make_exe();
    touch(package, "PK\x03\x04 a zip, not a package");
    start();
    type_path(package.string());  // typed, never committed
    door()._extract_clicked();
    wait_for_job();
    ASSERT_EQ(dialogs().size(), 1u);
    EXPECT_EQ(dialogs()[0].first, "Extraction failed");
    EXPECT_EQ(status(), "\u2717  Not extracted: " + dialogs()[0].second +
                            "\nThe game extracted earlier is still ready to play.");
    EXPECT_EQ(tcl({door().status_label(), "cget", "-text"}), status());
    EXPECT_TRUE(door().play_btn().enabled());
    EXPECT_TRUE(door().extract_btn().enabled());  // it may be tried again
    EXPECT_EQ(launcher::load_config(layout).package_path, package.string());
    // Another path in the field: the refusal was of the other one.
    const auto other = tmp.path() / "other.pkg";
    touch(other);
    type_path(other.string());
    door()._refresh_state();
    EXPECT_EQ(status(), READY);
}

// However long the reason (another revision's is five lines), the line about the game still
// ready stays whole under it.
TEST_F(WindowStateTest, ALongRefusalKeepsTheLineAboutTheReadyGame) {
    make_ready();
    make_exe();
    fs::path deep = tmp.path();
    while (deep.string().size() < 400) deep /= "a-folder-of-copies-from-the-console";
    const auto refused = deep / "Quarn Oskel.pkg";
    // The sample's default.xex is not the revision this launcher takes (its digest is zeros).
    const auto bytes = test_support::build_package(test_support::sample_package_recipe());
    touch(refused, std::string(bytes.begin(), bytes.end()));
    start();
    type_path(refused.string());
    door()._extract_clicked();
    wait_for_job();
    ASSERT_EQ(dialogs().size(), 1u);
    for (const auto& shown : {status(), tcl({door().status_label(), "cget", "-text"})}) {
        EXPECT_TRUE(shown.starts_with("\u2717  Not extracted: ")) << shown;
        EXPECT_TRUE(shown.ends_with("\nThe game extracted earlier is still ready to play."))
            << shown;
    }
    const int line =
        number({"font", "metrics", tcl({door().status_label(), "cget", "-font"}), "-linespace"});
    EXPECT_LE(number({"winfo", "reqheight", door().status_label()}),
              launcher::STATUS_LINES * line + 4);
    EXPECT_TRUE(door().play_btn().enabled());
}

// A path that is neither a readable file nor a folder (which may be the console's storage) names
// itself and why, and Extract is grey; a ready game stays ready above it.
TEST_F(WindowStateTest, APathThatIsNoPackageFileSaysWhyAndGreysExtract) {
    make_exe();
    const auto missing = tmp.path() / "gone" / "pkg.bin";
    const auto unreadable = tmp.path() / "locked.pkg";
    touch(unreadable);
    fs::permissions(unreadable, fs::perms::none);
    struct Case {
        fs::path path;
        std::string problem;
    };
    std::vector<Case> cases = {
        {missing, "There is no file at \u201C" + missing.string() +
                      "\u201D. Check the path, or click Browse to choose your package."},
    };
    // Root reads whatever the permission bits say.
    if (geteuid() != 0)
        cases.push_back({unreadable, "The launcher may not read \u201C" + unreadable.string() +
                                         "\u201D. Copy the package to a folder of yours, then "
                                         "choose it there."});
    start();
    for (const bool ready : {false, true}) {
        if (ready) make_ready();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path.string() + (ready ? " ready" : ""));
            type_path(c.path.string());
            door()._refresh_state();
            EXPECT_EQ(status(), ready ? std::string(READY) + "\n" + c.problem : c.problem);
            EXPECT_FALSE(door().extract_btn().enabled());
            EXPECT_EQ(door().play_btn().enabled(), ready);
        }
    }
}

// While a package extracts, the field and Browse wait: what is shown is what is extracted.
TEST_F(WindowStateTest, DuringAJobTheFieldAndBrowseAreNotLive) {
    use_sample_digest();
    make_exe();
    const auto bytes = test_support::build_package(test_support::sample_package_recipe());
    touch(package, std::string(bytes.begin(), bytes.end()));
    start();
    show();
    type_path(package.string());
    EXPECT_EQ(entry_state(), "normal");
    door()._extract_clicked();
    ASSERT_TRUE(app->job_running());
    EXPECT_EQ(entry_state(), "disabled");
    EXPECT_FALSE(door().browse_btn().enabled());
    // A click on the grey Browse opens nothing.
    tcl({"event", "generate", door().browse_btn().path(), "<ButtonPress-1>", "-x", "5", "-y", "5"});
    EXPECT_TRUE(interp->get_var("test_browse").empty());
    wait_for_job();
    EXPECT_EQ(entry_state(), "normal");
    EXPECT_TRUE(door().browse_btn().enabled());
    EXPECT_EQ(status(), READY);
}

// Another launcher on the same folder: its extraction ending, or the folder going, reaches this
// window without a touch.
TEST_F(WindowStateTest, AChangeOfTheDataFolderOnDiskReachesTheWindow) {
    make_exe();
    touch(package);
    start();
    show();
    type_path(package.string());
    door()._refresh_state();
    ASSERT_EQ(status(),
              "Package selected. Click \u201CExtract Game Data\u201D once before playing.");
    make_ready();
    wait_until([&] { return status() == READY; }, "the window to see the game ready", 15);
    EXPECT_TRUE(door().play_btn().enabled());
    fs::remove_all(layout.GAME_DATA_DIR);
    wait_until([&] { return !door().play_btn().enabled(); }, "Play to go grey", 15);
    EXPECT_EQ(status(),
              "Package selected. Click \u201CExtract Game Data\u201D once before playing.");
}

// A data folder deleted while the job writes: the player reads that, not a staging name.
TEST_F(WindowStateTest, ADataFolderDeletedDuringTheJobIsSaidSo) {
    use_sample_digest();
    test_support::write_sample_package(package, {.size_mb = 256, .extra_files = 200});
    start();
    type_path(package.string());
    door()._extract_clicked();
    wait_until([&] { return status().starts_with("Extracting ") || !app->job_running(); },
               "the job to write", 60);
    std::error_code ec;
    while (app->job_running() && fs::exists(layout.DATA_DIR)) fs::remove_all(layout.DATA_DIR, ec);
    wait_for_job();
    if (dialogs().empty()) GTEST_SKIP() << "the job ended before its folder could be removed";
    ASSERT_EQ(dialogs().size(), 1u);
    const std::string said =
        "The folder " + layout.DATA_DIR.string() +
        " was deleted during the extraction, so nothing was kept. Click \u201CExtract Game "
        "Data\u201D to extract the package again.";
    // The box wraps the path after a separator.
    std::string shown = dialogs()[0].second;
    for (std::size_t at; (at = shown.find("/\n")) != std::string::npos;) shown.erase(at + 1, 1);
    EXPECT_EQ(shown, said);
    EXPECT_EQ(status(), "\u2717  Not extracted: " + said);
}

// However long a path, the status line and the "Using:" line keep to their lines, and the
// window's last line stays inside it, at 1x and 2x.
TEST_F(WindowStateTest, LongTextsNeverPushALineOutOfTheWindow) {
    fs::path deep = tmp.path();
    while (deep.string().size() < 444) deep /= "a-long-folder-name-of-a-games-collection";
    app_dir = deep;
    layout = launcher::make_layout({app_dir, app_dir});
    fs::create_directories(app_dir);
    make_exe();
    start();
    show();
    type_path((deep / "no such package here.pkg").string());
    for (const double factor : {1.0, 2.0}) {
        SCOPED_TRACE(factor);
        door()._rescale({factor, factor}, 0, 0);
        door()._refresh_state();
        tcl({"update"});
        const int window_h = number({"winfo", "height", "."});
        EXPECT_LE(bottom(door().exe_status()), window_h);
        const int line = number(
            {"font", "metrics", tcl({door().status_label(), "cget", "-font"}), "-linespace"});
        EXPECT_LE(number({"winfo", "reqheight", door().status_label()}),
                  launcher::STATUS_LINES * line + 2 * factor + 2);
        // The path is shortened in its middle, its start and its name still there.
        const auto shown = tcl({door().status_label(), "cget", "-text"});
        EXPECT_NE(shown.find("\u2026"), std::string::npos) << shown;
        EXPECT_NE(shown.find("no such package here.pkg"), std::string::npos) << shown;
        const auto using_line = tcl({door().exe_status(), "cget", "-text"});
        EXPECT_TRUE(using_line.starts_with("Using:  " + tmp.path().string().substr(0, 4)))
            << using_line;
        EXPECT_TRUE(using_line.ends_with(std::string(launcher::EXE_NAME))) << using_line;
    }
}

// The field shows the focus as the other controls do, and only while it has it: its selection
// goes with the focus.
TEST_F(WindowStateTest, OnlyTheFocusedControlLooksFocused) {
    touch(package);
    start();
    show();
    type_path(package.string());
    tcl({"focus", "-force", door().path_entry()});
    tcl({door().path_entry(), "selection", "range", "0", "end"});
    tcl({"update"});
    EXPECT_EQ(tcl({door().path_entry(), "cget", "-highlightcolor"}), "#f2b632");
    EXPECT_EQ(tcl({door().path_entry(), "cget", "-highlightthickness"}), "1");
    tcl({"focus", "-force", door().browse_btn().path()});
    wait_until([&] { return tcl({"focus"}) == door().browse_btn().path(); }, "Browse focused", 10);
    tcl({"update"});
    EXPECT_EQ(tcl({door().path_entry(), "selection", "present"}), "0");
}

// Ticking auto-play says how to get the window back, and nothing else moves.
TEST_F(WindowStateTest, TickingAutoPlaySaysHowToGetTheWindowBack) {
    start();
    show();
    const std::string hint = ".col.hint", info = ".col.info";
    const int info_y = number({"winfo", "y", info});
    EXPECT_EQ(tcl({hint, "cget", "-text"}), "");
    tcl({door().autoplay_check(), "invoke"});
    tcl({"update"});
    EXPECT_EQ(tcl({hint, "cget", "-text"}),
              "To get this window back, hold Shift while the launcher starts.");
    EXPECT_EQ(number({"winfo", "y", info}), info_y);
    EXPECT_TRUE(launcher::load_config(layout).auto_play);
    tcl({door().autoplay_check(), "invoke"});
    EXPECT_EQ(tcl({hint, "cget", "-text"}), "");
}

// A straight side at a fraction of a pixel is drawn with notches: at every scale the buttons'
// sides lie on whole pixels.
TEST_F(WindowStateTest, ButtonSidesLieOnWholePixels) {
    start();
    for (const double factor : {1.0, 1.25, 1.5, 1.75, 2.0}) {
        door()._rescale({factor, factor}, 0, 0);
        for (const auto* b : {&door().browse_btn(), &door().extract_btn(), &door().play_btn()}) {
            const auto coords = tcl({b->path(), "coords", b->outline_item()});
            // The 3rd to 6th points: the right side, top and bottom of it.
            for (const int i : {4, 6, 8, 10}) {
                const double x = std::stod(tcl({"lindex", coords, std::to_string(i)}));
                EXPECT_EQ(x, std::round(x)) << factor << " " << b->path() << " " << coords;
            }
        }
    }
}

// The work area, not the screen: a panel at the top or left moves the window on, and a window
// as large as the room starts at its corner, whatever the step.
TEST(PlaceGeometry, InsideTheWorkArea) {
    const struct {
        int x, y, w, h;  // the room
        int win_w, win_h, step;
        const char* geometry;
    } cases[] = {
        {0, 0, 1024, 768, 580, 520, 0, "580x520+222+82"},
        {0, 40, 1024, 728, 580, 520, 0, "580x520+222+109"},
        {0, 40, 1024, 728, 580, 520, 32, "580x520+254+141"},
        {64, 0, 1216, 736, 1132, 736, 0, "1132x736+106+0"},
        {64, 0, 1216, 736, 1132, 736, 40, "1132x736+146+0"},
        {64, 0, 1216, 736, 1132, 736, 99, "1132x736+148+0"},
        {0, 30, 1280, 770, 1184, 770, 0, "1184x770+48+30"},
        {0, 0, 400, 300, 580, 520, 32, "580x520+0+0"},
    };
    for (const auto& c : cases) {
        tk::DesktopFacts room;
        room.room_x = c.x, room.room_y = c.y, room.room_width = c.w, room.room_height = c.h;
        EXPECT_EQ(launcher::_place_geometry(room, c.win_w, c.win_h, c.step), c.geometry)
            << c.geometry;
    }
}

TEST(WindowStep, ASecondLauncherOpensAStepOn) {
    const struct {
        const char* name;
        int step;
    } cases[] = {{"quarn-oskel-launcher", 0},      {"quarn-oskel-launcher #2", 32},
                 {"quarn-oskel-launcher #3", 64},  {"quarn-oskel-launcher #9", 256},
                 {"quarn-oskel-launcher #10", 32}, {"quarn-oskel-launcher #x", 0},
                 {"quarn-oskel-launcher #", 0}};
    for (const auto& c : cases) EXPECT_EQ(launcher::_window_step(c.name, 32), c.step) << c.name;
}

}  // namespace
}  // namespace gui_test
