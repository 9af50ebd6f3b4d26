// The window on Windows: its font, Play in the real window, the monitor's dpi.
#include "windows/windows_support.h"

namespace {

using namespace windows_tests;

TEST(WindowsWindow, OpensWithItsFontFamily) {
    test_support::ScopedTempDir tmp;
    tk::Interp interp(platform::own_executable_path().parent_path(),
                      TCL_SYSTEM_ENCODING);  // the bundled scripts
    interp.call({"proc", "tk_messageBox", "args", "lappend ::test_dialogs $args; return ok"});
    LauncherApp app(interp, make_layout({tmp.path(), tmp.path()}), std::string(64, '0'));
    interp.call({"wm", "deiconify", "."});
    interp.call({"update"});
    EXPECT_EQ(interp.call({"wm", "title", "."}), "Quarn-Oskel PC Launcher");
    const auto font = interp.call({AppDoor{app}.status_label(), "cget", "-font"});
    EXPECT_EQ(interp.call({"lindex", font, "0"}), "Segoe UI");
    // Where the family is missing, Tk falls back to one it has.
    EXPECT_FALSE(interp.call({"font", "actual", font, "-family"}).empty());
    EXPECT_EQ(interp.get_var("test_dialogs"), "");
}

// The Play button of the real window, with the stand-in game where provisioning puts it.
class WindowsPlay : public ::testing::Test {
  protected:
    test_support::ScopedTempDir tmp;
    Layout layout = make_layout({tmp.path() / "app", tmp.path() / "app"});
    fs::path exe = layout.GAME_DIR / "rozozazoro.exe";
    fs::path report = tmp.path() / "report.txt";
    std::unique_ptr<tk::Interp> interp;
    std::unique_ptr<LauncherApp> app;
    AppDoor door() { return {*app}; }

    void SetUp() override {
        put(layout.EXTRACT_MARKER, "");
        put(layout.GAME_DATA_DIR / "default.xex", "x");
        for (const auto name : launcher::RAWFILES_NAMES)
            put(layout.GAME_DATA_DIR / "RAWFiles" / u8path(name), "x");
        // The game inherits the launcher's environment: this tells the stand-in where to report.
        _wputenv_s(L"ROZOZAZORO_REPORT", report.c_str());
    }
    void TearDown() override {
        app.reset();
        interp.reset();
        _wputenv_s(L"ROZOZAZORO_REPORT", L"");
    }

    static void put(const fs::path& p, std::string_view text) {
        fs::create_directories(p.parent_path());
        write(p, text);
    }

    // Opens the window, waits until it is mapped (events to an unmapped one are dropped) and
    // presses Play.
    void press_play() {
        interp = std::make_unique<tk::Interp>(platform::own_executable_path().parent_path(),
                                              TCL_SYSTEM_ENCODING);
        interp->call({"proc", "tk_messageBox", "args", "lappend ::test_dialogs $args; return ok"});
        app = std::make_unique<LauncherApp>(*interp, layout, std::string(64, '0'));
        interp->call({"wm", "deiconify", "."});
        ASSERT_TRUE(wait_for([&] {
            interp->update();
            return interp->call({"winfo", "viewable", "."}) == "1";
        }));
        ASSERT_TRUE(door().play_btn().enabled());
        interp->call({"event", "generate", door().play_btn().path(), "<ButtonPress-1>", "-x", "5",
                      "-y", "5"});
        interp->update();
    }

    std::vector<std::pair<std::string, std::string>> dialogs() { return dialogs_of(*interp); }
};

TEST_F(WindowsPlay, StartsTheGameWithItsArgumentsAndTheWindowGoes) {
    std::vector<std::uint8_t> game;
    ASSERT_EQ(test_support::read_file(
                  platform::own_executable_path().parent_path() / "rozozazoro.exe", game),
              std::error_code());
    fs::create_directories(layout.GAME_DIR);
    ASSERT_EQ(test_support::write_file(exe, std::span<const std::uint8_t>(game)),
              std::error_code());
    press_play();
    EXPECT_FALSE(interp->main_window_exists());
    EXPECT_EQ(dialogs(), (std::vector<std::pair<std::string, std::string>>{}));
    const auto started = wait_for_game_report(report);
    ASSERT_TRUE(started);
    const auto& [argv, env, cwd] = *started;
    EXPECT_EQ(argv, (std::vector<std::string>{escaped(exe), "--game_data_root",
                                              escaped(layout.GAME_DATA_DIR)}));
    EXPECT_EQ(cwd, escaped(layout.GAME_DIR));
}

TEST_F(WindowsPlay, AGameThatCannotStartGivesTheSystemsReasonAndTheWindowStays) {
    put(exe, "not a program");
    press_play();
    constexpr int BAD_EXE_FORMAT = 193;
    EXPECT_EQ(
        dialogs(),
        (std::vector<std::pair<std::string, std::string>>{
            {"Failed to launch",
             files::describe(std::error_code(BAD_EXE_FORMAT, std::system_category()), exe)}}));
    ASSERT_TRUE(interp->main_window_exists());
    EXPECT_EQ(interp->call({"winfo", "viewable", "."}), "1");
    EXPECT_FALSE(files::exists_quietly(report));
}

// A pending update over a library the running game has loaded: Play tries the update again,
// cannot replace the library, and gives the "Setup" warning instead of starting the old game.
TEST_F(WindowsPlay, ALibraryInUseGivesTheSetupWarningAndStartsNothing) {
    std::vector<std::uint8_t> game;
    ASSERT_EQ(test_support::read_file(
                  platform::own_executable_path().parent_path() / "rozozazoro.exe", game),
              std::error_code());
    const std::string image(game.begin(), game.end());
    put(layout.PAYLOAD_DIR / "rozozazoro.exe", image);
    put(layout.PAYLOAD_DIR / "render.dll", image);  // any program image maps as a library does
    put(layout.PAYLOAD_DIR / "payload_version.txt", "1");
    ASSERT_EQ(provision_game(layout).outcome, Provisioned::installed);
    const HMODULE loaded = LoadLibraryExW((layout.GAME_DIR / "render.dll").c_str(), nullptr,
                                          LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(loaded, nullptr);
    put(layout.PAYLOAD_DIR / "render.dll", image + "v2");
    put(layout.PAYLOAD_DIR / "payload_version.txt", "2");
    press_play();
    const auto shown = dialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, "Setup");
    EXPECT_EQ(shown[0].second.rfind("Could not set up the game files next to the launcher:\n", 0),
              0u)
        << shown[0].second;
    EXPECT_NE(shown[0].second.find("Close the game, then start the launcher again."),
              std::string::npos)
        << shown[0].second;
    EXPECT_TRUE(interp->main_window_exists());  // a game started takes the window down
    FreeLibrary(loaded);
    EXPECT_EQ(_payload_stamp(layout.GAME_DIR), "1");
}

// Aware of each monitor's dpi, as the launcher's manifest makes the launcher, before any window
// (wine makes every program so already, and refuses a second setting).
const bool per_monitor_aware = [] {
    const HMODULE user32 = GetModuleHandleW(L"user32.dll");
    const auto function = [&](const char* name) {
        return reinterpret_cast<void*>(GetProcAddress(user32, name));
    };
    using SetAwarenessFn = BOOL(WINAPI*)(HANDLE);
    using GetContextFn = HANDLE(WINAPI*)();
    using AwarenessFn = int(WINAPI*)(HANDLE);
    const auto set = reinterpret_cast<SetAwarenessFn>(function("SetProcessDpiAwarenessContext"));
    const auto context = reinterpret_cast<GetContextFn>(function("GetThreadDpiAwarenessContext"));
    const auto awareness =
        reinterpret_cast<AwarenessFn>(function("GetAwarenessFromDpiAwarenessContext"));
    if (set && set(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4)))) return true;  // v2
    return context && awareness && awareness(context()) == 2;  // per monitor
}();

std::string window_size(tk::Interp& interp) {
    return interp.call({"winfo", "width", "."}) + "x" + interp.call({"winfo", "height", "."});
}

// The window at the monitor's dpi (run_all.sh runs this again at 144 dpi, with the size expected
// there), and drawn again when the system says it moved to a monitor of another dpi.
TEST(WindowsScale, OpensAtTheMonitorsDpiAndFollowsItToAnother) {
    ASSERT_TRUE(per_monitor_aware);
    // Copied at once: Tcl rewrites the environment as it starts.
    const char* given = std::getenv("QUARN_TEST_WINDOW_SIZE");
    const std::string expected = given ? given : "";
    test_support::ScopedTempDir tmp;
    tk::Interp interp(platform::own_executable_path().parent_path(), TCL_SYSTEM_ENCODING);
    interp.call({"proc", "tk_messageBox", "args", "lappend ::test_dialogs $args; return ok"});
    LauncherApp app(interp, make_layout({tmp.path(), tmp.path()}), std::string(64, '0'));
    interp.call({"wm", "geometry", ".", "+0+0"});
    interp.call({"wm", "deiconify", "."});
    ASSERT_TRUE(wait_for([&] {
        interp.update();
        return interp.call({"winfo", "viewable", "."}) == "1";
    }));
    EXPECT_EQ(window_size(interp), expected.empty() ? "580x520" : expected);
    const auto font = interp.call({AppDoor{app}.status_label(), "cget", "-font"});
    const int line = std::stoi(interp.call({"font", "metrics", font, "-linespace"}));
    const HWND frame = reinterpret_cast<HWND>(
        static_cast<std::uintptr_t>(std::stoull(interp.call({"wm", "frame", "."}), nullptr, 0)));
    // Tk's tick box is 13 pixels in a space of 20 x 16 whatever the dpi: the scale's own instead.
    const auto check = AppDoor{app}.autoplay_check();
    const auto tick_box = [&] {
        const auto image = interp.call({check, "cget", "-image"});
        if (image.empty()) return std::string("Tk's own");
        return interp.call({"image", "width", image}) + "x" +
               interp.call({"image", "height", image});
    };
    // Opened at 144 dpi when a size is expected.
    EXPECT_EQ(tick_box(), expected.empty() ? "Tk's own" : "30x24");
    const struct {
        int dpi;
        std::string size, box;
    } changes[] = {{120, "725x650", "25x20"}, {96, "580x520", "Tk's own"}};
    for (const auto& [dpi, size, box] : changes) {
        RECT suggested{40, 30, 40 + 700, 30 + 600};
        SendMessageW(frame, 0x02E0 /* WM_DPICHANGED */, MAKEWPARAM(dpi, dpi),
                     reinterpret_cast<LPARAM>(&suggested));
        EXPECT_TRUE(wait_for(
            [&] {
                interp.update();
                return window_size(interp) == size;
            },
            10))
            << dpi << ": " << window_size(interp);
        EXPECT_TRUE(interp.call({"wm", "geometry", "."}).ends_with("+40+30")) << dpi;
        EXPECT_EQ(tick_box(), box) << dpi;
    }
    // The fonts came back to their size: the 96-dpi ones when the window opened at 96.
    if (expected.empty()) {
        const auto again = interp.call({AppDoor{app}.status_label(), "cget", "-font"});
        EXPECT_EQ(std::stoi(interp.call({"font", "metrics", again, "-linespace"})), line);
    }
    EXPECT_EQ(interp.get_var("test_dialogs"), "");
}

}  // namespace
