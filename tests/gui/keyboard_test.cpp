// The window by keyboard: focus order and marks, keys on the buttons, paste and select-all.
#include <cstdlib>
#include <functional>

#include "gui_fixture.h"
#include "launcher/core/internal/keys_x11.h"
#include "launcher/core/keys.h"

namespace gui_test {
namespace {

using launcher::LauncherApp;

// Each helper that sends an event or moves focus runs "update" afterwards, so the bindings it
// fires, such as the focus ring being shown or the config being saved, have run before the test
// reads any state.
class KeyboardTest : public GuiTest {
  protected:
    std::string focus() { return tcl({"focus"}); }
    void focus_on(const std::string& w) {
        // The -force option moves the focus even while the application itself does not hold the
        // display's focus, as can happen under a test display.
        tcl({"focus", "-force", w});
        tcl({"update"});
    }
    void key(const std::string& w, const std::string& event) {
        tcl({"event", "generate", w, event});
        tcl({"update"});
    }
    // Reads an option of the canvas item that draws the button's focus ring.
    std::string ring(const launcher::ui::RoundedButton& b, const char* opt) {
        return item(b, b.focus_item(), opt);
    }
    // Reads the Tcl variable that the path entry is bound to.
    std::string entry() { return interp->get_var(LauncherApp::PACKAGE_PATH); }
};

TEST_F(KeyboardTest, TabWalksTheWindowInVisualOrderPassingDisabledButtons) {
    const auto pkg = tmp.path() / "p.bin";
    touch(pkg);
    make_exe();
    make_ready();
    launcher::save_config(layout, {pkg.string(), false});
    start();
    show();
    const std::vector<std::string> all = {door().path_entry(), door().browse_btn().path(),
                                          door().extract_btn().path(), door().play_btn().path(),
                                          door().autoplay_check()};
    focus_on(all.front());
    // The loop runs to all.size() inclusive, so the last Tab is from the checkbox: 5 % 5 = 0
    // expects focus to wrap back to the entry.
    for (std::size_t i = 1; i <= all.size(); ++i) {
        key(focus(), "<Tab>");
        EXPECT_EQ(focus(), all[i % all.size()]);
    }
    // With default.xex gone the extraction counts as incomplete, so the refresh disables Play; Tab
    // and Shift-Tab must both skip it.
    fs::remove(layout.GAME_DATA_DIR / "default.xex");  // Play goes grey
    door()._refresh_state();
    focus_on(door().extract_btn().path());
    key(focus(), "<Tab>");
    EXPECT_EQ(focus(), door().autoplay_check());
    key(focus(), "<Shift-Tab>");
    EXPECT_EQ(focus(), door().extract_btn().path());
}

TEST_F(KeyboardTest, TheFocusedButtonShowsARingInItsLabelColour) {
    start();
    show();
    focus_on(door().path_entry());
    // Both an enabled and a disabled button are checked: the ring appears only while the button
    // holds focus, and its outline always matches the label's fill.
    for (const auto* b : {&door().browse_btn(), &door().play_btn()}) {
        EXPECT_EQ(ring(*b, "-state"), "hidden");
        focus_on(b->path());
        EXPECT_EQ(ring(*b, "-state"), "normal");
        EXPECT_EQ(ring(*b, "-outline"), item(*b, b->label_item(), "-fill"));
        focus_on(door().path_entry());
        EXPECT_EQ(ring(*b, "-state"), "hidden");
    }
    EXPECT_EQ(ring(door().browse_btn(), "-outline"), "#2c1f0c");
    EXPECT_EQ(ring(door().play_btn(), "-outline"), "#8a7e70");  // disabled: grey like its label
    // The ring sits inside the outline, clear of the canvas edge.
    focus_on(door().browse_btn().path());
    // The bbox answer is four integers, x1 y1 x2 y2, and each must lie at least 3 pixels inside a
    // 96 by 34 area.
    std::istringstream in(
        tcl({door().browse_btn().path(), "bbox", door().browse_btn().focus_item()}));
    int x1, y1, x2, y2;
    in >> x1 >> y1 >> x2 >> y2;
    EXPECT_GE(x1, 3);
    EXPECT_GE(y1, 3);
    EXPECT_LE(x2, 96 - 3);
    EXPECT_LE(y2, 34 - 3);
}

TEST_F(KeyboardTest, ReturnAndSpaceActivateOnlyAnEnabledButton) {
    start();
    show();
    for (const char* k : {"<Return>", "<space>", "<KP_Enter>"}) {
        // Clearing the record first lets llength count exactly the one chooser call that this key
        // made.
        interp->set_var("test_browse", "");
        focus_on(door().browse_btn().path());
        key(door().browse_btn().path(), k);
        EXPECT_EQ(tcl({"llength", interp->get_var("test_browse")}), "1") << k;
        // Extract stays disabled because no package path was ever set, so the key must neither
        // open a dialog nor start a job.
        focus_on(door().extract_btn().path());  // disabled: no path yet
        key(door().extract_btn().path(), k);
        EXPECT_TRUE(dialogs().empty()) << k;
        EXPECT_FALSE(app->job_running());
    }
}

TEST_F(KeyboardTest, TheCheckboxShowsItsFocusWithoutMovingAnything) {
    start();
    show();
    const auto height = tcl({"winfo", "height", door().autoplay_check()});
    // A one-pixel highlight with zero padding keeps the checkbox the same height, whether or not
    // it holds focus.
    EXPECT_EQ(tcl({door().autoplay_check(), "cget", "-highlightthickness"}), "1");
    EXPECT_EQ(tcl({door().autoplay_check(), "cget", "-highlightbackground"}), "#241d18");
    EXPECT_EQ(tcl({door().autoplay_check(), "cget", "-highlightcolor"}), "#f2b632");
    // Same place and size as without a ring: it replaces the inner padding.
    EXPECT_EQ(tcl({door().autoplay_check(), "cget", "-padx"}), "0");
    EXPECT_EQ(tcl({door().autoplay_check(), "cget", "-pady"}), "0");
    focus_on(door().autoplay_check());
    key(door().autoplay_check(), "<space>");
    // Space toggles the box, and the toggle is saved to the config straight away.
    EXPECT_TRUE(launcher::load_config(layout).auto_play);
    EXPECT_EQ(tcl({"winfo", "height", door().autoplay_check()}), height);
}

TEST_F(KeyboardTest, AtTwiceTheScaleTabReachesTheCheckboxAndSpaceTogglesIt) {
    start();
    show();
    // Doubling the scale rebuilds the widgets, so the window is shown again before focus and keys
    // are used.
    door()._rescale({2, 2}, 0, 0);
    show();
    const std::string check = door().autoplay_check();
    focus_on(door().play_btn().path());
    key(door().play_btn().path(), "<Tab>");
    ASSERT_EQ(focus(), check);
    EXPECT_EQ(tcl({check, "cget", "-highlightthickness"}), "2");
    const auto height = tcl({"winfo", "height", check});
    // The first space ticks the box and the second unticks it; each time the variable and the
    // saved config must agree, and the height must not change.
    for (const bool ticked : {true, false}) {
        key(check, "<space>");
        EXPECT_EQ(interp->get_bool(LauncherApp::AUTO_PLAY), ticked);
        EXPECT_EQ(launcher::load_config(layout).auto_play, ticked);
        EXPECT_EQ(tcl({"winfo", "height", check}), height);
    }
}

TEST_F(KeyboardTest, StartFocusIsTheFirstButtonThatCanAct) {
    const auto pkg = tmp.path() / "p.bin";
    touch(pkg);
    const struct {
        bool path, ready;
        std::string (*expected)(const launcher::AppDoor&);
    } cases[] = {
        {false, false, [](const launcher::AppDoor& a) { return a.browse_btn().path(); }},
        {true, false, [](const launcher::AppDoor& a) { return a.extract_btn().path(); }},
        {true, true, [](const launcher::AppDoor& a) { return a.play_btn().path(); }},
    };
    make_exe();
    for (const auto& c : cases) {
        // Each case starts from an empty data folder, so an extraction made ready by an earlier
        // case does not leak into the next.
        fs::remove_all(layout.DATA_DIR);
        launcher::save_config(layout, {c.path ? pkg.string() : "", false});
        if (c.ready) make_ready();
        // The app is built over *interp, so it is destroyed before the interpreter it uses is
        // replaced; the fresh window then works out its start focus anew.
        app.reset();
        interp =
            std::make_unique<tk::Interp>(std::filesystem::path(), launcher::TCL_SYSTEM_ENCODING);
        start();
        show();
        // "focus -lastfor ." names the widget that gets focus when the main window is focused.
        EXPECT_EQ(tcl({"focus", "-lastfor", "."}), c.expected(door()));
    }
}

TEST_F(KeyboardTest, PasteReplacesTheSelectionAndCtrlASelectsAll) {
    start();
    show();
    interp->set_var(LauncherApp::PACKAGE_PATH, "/old/path/game.pkg");
    focus_on(door().path_entry());
    tcl({"clipboard", "clear"});
    tcl({"clipboard", "append", "/new/game.pkg"});
    tcl({door().path_entry(), "icursor", "end"});
    key(door().path_entry(), "<Control-a>");
    EXPECT_EQ(tcl({door().path_entry(), "selection", "present"}), "1");
    EXPECT_EQ(tcl({door().path_entry(), "index", "sel.first"}), "0");
    // "/old/path/game.pkg" is 18 characters, so select-all runs from 0 to 18 and also moves the
    // cursor to 18.
    EXPECT_EQ(tcl({door().path_entry(), "index", "sel.last"}), "18");
    EXPECT_EQ(tcl({door().path_entry(), "index", "insert"}), "18");
    key(door().path_entry(), "<Control-v>");
    EXPECT_EQ(entry(), "/new/game.pkg");
    // Only Return commits the typed path; pasting alone changes the variable but does not save it.
    key(door().path_entry(), "<Return>");
    EXPECT_EQ(launcher::load_config(layout).package_path, "/new/game.pkg");
    key(door().path_entry(), "<Control-v>");  // nothing selected: inserts at the cursor
    EXPECT_EQ(entry(), "/new/game.pkg/new/game.pkg");
}

// Pressed through the display's test extension, as a player's key would be; asked both ways
// the launcher can ask: its own requests on the local socket, and the X client library.
TEST_F(KeyboardTest, ShiftIsReadFromTheDisplay) {
    using launcher::x11::Held;
    const std::string display = std::getenv("DISPLAY");
    const std::function<Held()> ways[] = {
        [&] { return launcher::x11::_shift_held_directly(display); },
        [] { return launcher::x11::_shift_held_through_xlib(); },
    };
    // Shift is released each time before the expectation is checked, so a failed check never
    // leaves the key held for the steps that follow.
    for (const auto& ask : ways) {
        ASSERT_EQ(std::system("timeout 10 xdotool keyup shift"), 0);
        EXPECT_EQ(ask(), Held::no);
        ASSERT_EQ(std::system("timeout 10 xdotool keydown shift"), 0);
        const Held held = ask();
        ASSERT_EQ(std::system("timeout 10 xdotool keyup shift"), 0);
        EXPECT_EQ(held, Held::yes);
    }
    ASSERT_EQ(std::system("timeout 10 xdotool keydown shift"), 0);
    // The public entry point must agree with both direct ways.
    const bool held = launcher::shift_key_held();
    ASSERT_EQ(std::system("timeout 10 xdotool keyup shift"), 0);
    EXPECT_TRUE(held);
    EXPECT_FALSE(launcher::shift_key_held());
}

// Three outcomes: no server gives "no"; a refused cookie or a non-local display gives
// "unsupported", so that the caller falls back to the library.
TEST_F(KeyboardTest, ShiftWithoutAWayToTheDisplay) {
    using launcher::x11::Held;
    // No server on that number: nobody holds a key there.
    EXPECT_EQ(launcher::x11::_shift_held_directly(":987"), Held::no);
    // The server asks for a cookie that the launcher cannot find: the library is asked instead.
    const std::string display = std::getenv("DISPLAY");
    const char* authority = std::getenv("XAUTHORITY");
    // Without XAUTHORITY the server needs no cookie, so a refusal cannot be provoked.
    if (!authority) GTEST_SKIP() << "this display lets anyone in";
    const std::string saved = authority;
    setenv("XAUTHORITY", (tmp.path() / "none").c_str(), 1);
    const Held refused = launcher::x11::_shift_held_directly(display);
    // The real cookie file is restored before the expectation, so a failure here cannot break the
    // X access of later tests.
    setenv("XAUTHORITY", saved.c_str(), 1);
    EXPECT_EQ(refused, Held::unsupported);
    // A display elsewhere is the library's too.
    EXPECT_EQ(launcher::x11::_shift_held_directly("localhost:0"), Held::unsupported);
}

}  // namespace
}  // namespace gui_test
