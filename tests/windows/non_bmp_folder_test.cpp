// An install folder named with a character outside the BMP: the window, the settings, the
// system's dialogs, the clipboard, extraction and Play carry the name whole.
#include "windows/windows_support.h"

namespace {

using namespace windows_tests;

// An install folder with a character outside the BMP, as a player may name it: Tcl's own file
// calls (its scripts, the path field, the dialog's answer) must carry the name whole.
class WindowsNonBmpFolder : public ::testing::Test {
  protected:
    test_support::ScopedTempDir tmp;
    fs::path app_dir = tmp.path() / u8path("Spiele \U0001F3AE");
    Layout layout = make_layout({app_dir, app_dir});
    fs::path package =
        app_dir / u8path("Pakete \U0001F4E6") / u8path("P\u00e4ckchen \U0001F3AE \u30b2.bin");
    fs::path report = tmp.path() / u8path("report \U0001F3AE.txt");
    fs::path home = tmp.path() / u8path("P\u00e9ter \U0001F642");  // the player's own
    std::wstring old_home;
    std::string digest;
    std::unique_ptr<tk::Interp> interp;
    std::unique_ptr<LauncherApp> app;
    AppDoor door() { return {*app}; }

    void SetUp() override {
        const auto built = platform::own_executable_path().parent_path();
        fs::create_directories(package.parent_path());
        for (const char* scripts : {"tcl8.6", "tk8.6"})
            fs::copy(built / scripts, app_dir / scripts, fs::copy_options::recursive);
        write_package(package, test_support::sample_package_recipe());
        digest = sample_xex_digest(tmp.path() / "x");
        _wputenv_s(L"ROZOZAZORO_REPORT", report.c_str());
        fs::create_directories(home);
        if (const wchar_t* old = _wgetenv(L"HOME")) old_home = old;
        _wputenv_s(L"HOME", home.c_str());
    }
    void TearDown() override {
        close();
        _wputenv_s(L"ROZOZAZORO_REPORT", L"");
        _wputenv_s(L"HOME", old_home.c_str());
    }
    void close() {
        app.reset();
        interp.reset();
    }

    // Opens the window with the scripts of the install folder, until it is mapped; message
    // boxes are recorded instead of shown unless `native_dialogs`.
    void open(bool native_dialogs = false) {
        interp = std::make_unique<tk::Interp>(app_dir, TCL_SYSTEM_ENCODING);
        if (!native_dialogs)
            interp->call(
                {"proc", "tk_messageBox", "args", "lappend ::test_dialogs $args; return ok"});
        app = std::make_unique<LauncherApp>(*interp, layout, digest);
        interp->call({"wm", "deiconify", "."});
        ASSERT_TRUE(wait_for([&] {
            interp->update();
            return interp->call({"winfo", "viewable", "."}) == "1";
        }));
    }
    std::string status() { return interp->get_var(LauncherApp::STATUS_TEXT); }
};

TEST_F(WindowsNonBmpFolder, WindowSettingsBrowseExtractionAndPlay) {
    const auto package_text = files::path_to_utf8(package);
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_EQ(
        interp->call({"file", "exists", files::path_to_utf8(app_dir / "tcl8.6" / "init.tcl")}),
        "1");

    // Typed into the path field, shown and saved as typed.
    interp->set_var(LauncherApp::PACKAGE_PATH, package_text);
    door()._commit_path();
    EXPECT_EQ(interp->call({door().path_entry(), "get"}), package_text);
    EXPECT_EQ(load_config(layout).package_path, package_text);
    EXPECT_TRUE(door().extract_btn().enabled());

    // Browse opens in the home folder, or in the package's, and keeps the dialog's answer in
    // the native form.
    interp->call({"proc", "tk_getOpenFile", "args", "set ::test_browse $args; return"});
    interp->set_var(LauncherApp::PACKAGE_PATH, "");
    door()._browse_package();
    EXPECT_EQ(interp->call({"dict", "get", interp->get_var("test_browse"), "-initialdir"}),
              interp->call({"file", "join", files::path_to_utf8(home)}));
    interp->call({"proc", "tk_getOpenFile", "args",
                  "set ::test_browse $args; return " +
                      tk::list({interp->call({"file", "join", package_text})})});
    interp->set_var(LauncherApp::PACKAGE_PATH, files::path_to_utf8(package.parent_path() / "x"));
    door()._browse_package();
    EXPECT_EQ(interp->call({"dict", "get", interp->get_var("test_browse"), "-initialdir"}),
              files::path_to_utf8(package.parent_path()));
    EXPECT_EQ(interp->get_var(LauncherApp::PACKAGE_PATH), package_text);
    EXPECT_EQ(load_config(layout).package_path, package_text);

    door()._extract_clicked();
    ASSERT_TRUE(wait_for([&] {
        interp->update();
        return !app->job_running();
    }));
    EXPECT_EQ(status(), "\u2713  Game data extracted. Ready to play.");
    EXPECT_TRUE(_game_data_present(layout));
    EXPECT_EQ(dialogs_of(*interp), (std::vector<std::pair<std::string, std::string>>{}));

    // A later start shows what was saved, then Play starts the game from the install folder.
    close();
    fs::create_directories(layout.GAME_DIR);
    fs::copy_file(platform::own_executable_path().parent_path() / "rozozazoro.exe",
                  layout.GAME_DIR / "rozozazoro.exe");
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_EQ(interp->call({door().path_entry(), "get"}), package_text);
    EXPECT_EQ(status(), "\u2713  Game data extracted. Ready to play.");
    EXPECT_EQ(interp->call({door().exe_status(), "cget", "-text"}),
              "Using:  " + files::path_to_utf8(layout.GAME_DIR / "rozozazoro.exe"));
    ASSERT_TRUE(door().play_btn().enabled());
    interp->call(
        {"event", "generate", door().play_btn().path(), "<ButtonPress-1>", "-x", "5", "-y", "5"});
    interp->update();
    EXPECT_EQ(dialogs_of(*interp), (std::vector<std::pair<std::string, std::string>>{}));
    const auto started = wait_for_game_report(report);
    ASSERT_TRUE(started);
    const auto& [argv, env, cwd] = *started;
    EXPECT_EQ(argv, (std::vector<std::string>{escaped(layout.GAME_DIR / "rozozazoro.exe"),
                                              "--game_data_root", escaped(layout.GAME_DATA_DIR)}));
    EXPECT_EQ(cwd, escaped(layout.GAME_DIR));
}

// Puts `text` on the system clipboard, as another program would.
void put_on_clipboard(const std::wstring& text) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    ASSERT_NE(block, nullptr);
    std::memcpy(GlobalLock(block), text.c_str(), bytes);
    GlobalUnlock(block);
    EXPECT_NE(SetClipboardData(CF_UNICODETEXT, block), nullptr);
    CloseClipboard();
}

// Typed one UTF-16 unit at a time as the system delivers it, and pasted from another program.
TEST_F(WindowsNonBmpFolder, TypedAndPastedNamesReachThePathFieldWhole) {
    ASSERT_NO_FATAL_FAILURE(open());
    interp->call({"focus", "-force", door().path_entry()});
    const auto entry = reinterpret_cast<HWND>(
        std::stoull(interp->call({"winfo", "id", door().path_entry()}), nullptr, 0));
    for (const wchar_t unit : std::wstring(L"Spiele \U0001F3AE \u00e4"))
        PostMessageW(entry, WM_CHAR, unit, 1);
    EXPECT_TRUE(wait_for([&] {
        interp->update();
        return interp->get_var(LauncherApp::PACKAGE_PATH) == "Spiele \U0001F3AE \u00e4";
    })) << interp->get_var(LauncherApp::PACKAGE_PATH);

    interp->set_var(LauncherApp::PACKAGE_PATH, "");
    ASSERT_NO_FATAL_FAILURE(put_on_clipboard(package.native()));
    interp->call({"event", "generate", door().path_entry(), "<<Paste>>"});
    interp->update();
    EXPECT_EQ(interp->get_var(LauncherApp::PACKAGE_PATH), files::path_to_utf8(package));
}

// Once the system dialog titled `title` shows, answers it with OK as a player would. Gives the
// text of its control `text_id` (waiting until it is filled in; 0 for none), or nothing when no
// dialog of that title showed; then every dialog of the calling thread is cancelled, so that a
// garbled title fails the test instead of leaving it waiting for a player.
std::future<std::optional<std::wstring>> answer_dialog(std::wstring title, int text_id) {
    const DWORD caller = GetCurrentThreadId();
    return std::async(std::launch::async, [title = std::move(title), text_id, caller] {
        std::optional<std::wstring> text;
        HWND box = nullptr;
        if (!wait_for([&] { return (box = FindWindowW(nullptr, title.c_str())) != nullptr; })) {
            EnumThreadWindows(
                caller,
                [](HWND w, LPARAM) {
                    wchar_t cls[16] = {};
                    GetClassNameW(w, cls, 16);
                    if (std::wstring_view(cls) == L"#32770")
                        PostMessageW(w, WM_COMMAND, IDCANCEL, 0);
                    return TRUE;
                },
                0);
            return text;
        }
        wchar_t buf[1024] = {};
        if (text_id) wait_for([&] { return GetDlgItemTextW(box, text_id, buf, 1024) > 0; });
        text = buf;
        PostMessageW(box, WM_COMMAND, IDOK, 0);
        return text;
    });
}

// Tk's own system dialogs: their texts and the chosen path cross into the system and back.
TEST_F(WindowsNonBmpFolder, TheSystemDialogsCarryTheNamesWhole) {
    ASSERT_NO_FATAL_FAILURE(open(true));
    constexpr int MESSAGE_TEXT_ID = 0xFFFF;  // the text control of a system message box
    auto box = answer_dialog(L"Spiele \U0001F3AE", MESSAGE_TEXT_ID);
    EXPECT_EQ(tk::message_box(*interp, "error", "Spiele \U0001F3AE", files::path_to_utf8(package)),
              "ok");
    EXPECT_EQ(box.get(), package.native());

    auto chooser = answer_dialog(L"Pakete \U0001F4E6", 0);
    const auto chosen =
        interp->call({"tk_getOpenFile", "-parent", ".", "-title", "Pakete \U0001F4E6",
                      "-initialdir", files::path_to_utf8(package.parent_path()), "-initialfile",
                      files::path_to_utf8(package.filename())});
    ASSERT_TRUE(chooser.get());
    EXPECT_EQ(interp->call({"file", "nativename", chosen}), files::path_to_utf8(package));
}

}  // namespace
