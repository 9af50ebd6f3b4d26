// Provisioning on Windows: updates over existing files, and files of the installed game in use.
#include "windows/windows_support.h"

namespace {

using namespace windows_tests;

// The update path: the runtime's copy over an existing file fails on Windows ("File exists").
TEST(WindowsProvision, ANewerPayloadReplacesTheInstalledFiles) {
    test_support::ScopedTempDir tmp;
    const auto layout = make_layout({tmp.path() / "app", tmp.path() / "app"});
    fs::create_directories(layout.PAYLOAD_DIR);
    const auto exe = files::path_from_utf8(EXE_NAME);
    // Version 1 installs into an empty GAME_DIR. Version 2 must then overwrite the installed
    // files, and neither step may warn.
    for (const std::string version : {"1", "2"}) {
        write(layout.PAYLOAD_DIR / exe, "game v" + version);
        write(layout.PAYLOAD_DIR / "payload_version.txt", version);
        EXPECT_EQ(provision_game(layout).warning, std::nullopt) << version;
        EXPECT_EQ(read(layout.GAME_DIR / exe), "game v" + version);
    }
}

// An update while the game runs (its program mapped), or while another program holds one of its
// files open without sharing: nothing is copied, the warning says to close the game, and the
// update goes in at the first start after.
TEST(WindowsProvision, AnUpdateWaitsUntilTheGameHasClosed) {
    // Whichever file is held, the warning must end with this advice.
    const std::string advice =
        "\n\nThe game, or another program, is still using these files. Close the game, then "
        "start the launcher again.";
    // running=true keeps the installed exe busy by running it; running=false holds render.dll open
    // while sharing only reads.
    for (const bool running : {true, false}) {
        test_support::ScopedTempDir tmp;
        const auto layout = make_layout({tmp.path() / "app", tmp.path() / "app"});
        const auto exe = layout.GAME_DIR / files::path_from_utf8(EXE_NAME);
        std::vector<std::uint8_t> bytes;
        // The installed exe needs the real program bytes, so it can actually run from GAME_DIR in
        // the running case.
        ASSERT_EQ(test_support::read_file(
                      platform::own_executable_path().parent_path() / "rozozazoro.exe", bytes),
                  std::error_code());
        const std::string game(bytes.begin(), bytes.end());
        fs::create_directories(layout.PAYLOAD_DIR);
        write(layout.PAYLOAD_DIR / files::path_from_utf8(EXE_NAME), game);
        write(layout.PAYLOAD_DIR / "render.dll", "lib v1");
        write(layout.PAYLOAD_DIR / "payload_version.txt", "1");
        // The first install has nothing held, so it must succeed.
        ASSERT_EQ(provision_game(layout).outcome, Provisioned::installed);

        PROCESS_INFORMATION process{};
        HANDLE held = INVALID_HANDLE_VALUE;
        const auto release = tmp.path() / "release";
        if (running) {
            // CreateProcessW gets a null environment, so the child inherits these variables. It
            // keeps running until the file named by ROZOZAZORO_HOLD exists (written below).
            SetEnvironmentVariableW(L"ROZOZAZORO_HOLD", release.c_str());
            SetEnvironmentVariableW(L"ROZOZAZORO_REPORT", (tmp.path() / "report.txt").c_str());
            STARTUPINFOW si{};
            si.cb = sizeof si;
            // The command line quotes the exe path, because the temporary path may contain spaces.
            std::wstring command = L"\"" + exe.native() + L"\"";
            ASSERT_TRUE(CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                                       nullptr, layout.GAME_DIR.c_str(), &si, &process));
            // Clearing the variables right after the start keeps later processes started by this
            // test from inheriting them.
            SetEnvironmentVariableW(L"ROZOZAZORO_HOLD", nullptr);
            SetEnvironmentVariableW(L"ROZOZAZORO_REPORT", nullptr);
            // The report appears once the game is running, so its image is mapped before the
            // update is tried.
            ASSERT_TRUE(wait_for([&] { return fs::exists(tmp.path() / "report.txt"); }));
        } else {
            // With only FILE_SHARE_READ allowed, other openers cannot write or delete render.dll,
            // and replacing it needs one of those.
            held = CreateFileW((layout.GAME_DIR / "render.dll").c_str(), GENERIC_READ,
                               FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(held, INVALID_HANDLE_VALUE);
        }
        // All three payload files change, so a partial copy would show up in the checks below.
        write(layout.PAYLOAD_DIR / files::path_from_utf8(EXE_NAME), game + "v2");
        write(layout.PAYLOAD_DIR / "render.dll", "lib v2");
        write(layout.PAYLOAD_DIR / "payload_version.txt", "2");
        const auto refused = provision_game(layout);
        EXPECT_EQ(refused.outcome, Provisioned::in_use) << running;
        EXPECT_FALSE(refused.game_current());
        ASSERT_TRUE(refused.warning);
        // rfind(prefix, 0) == 0 is a starts-with test on the warning's first line.
        EXPECT_EQ(
            refused.warning->rfind("Could not set up the game files next to the launcher:\n", 0),
            0u)
            << *refused.warning;
        // The warning names the file in use: the exe when the game runs, otherwise render.dll.
        EXPECT_NE(refused.warning->find(
                      files::path_to_utf8(running ? exe : layout.GAME_DIR / "render.dll")),
                  std::string::npos)
            << *refused.warning;
        // std::min keeps substr in range. If the warning were shorter than the advice, substr(0)
        // would give the whole warning, and the comparison would fail instead of throwing.
        EXPECT_EQ(refused.warning->substr(refused.warning->size() -
                                          std::min(refused.warning->size(), advice.size())),
                  advice);
        EXPECT_EQ(read(layout.GAME_DIR / "render.dll"), "lib v1");  // nothing copied
        // The stamp still reads 1, so the next start will retry the update.
        EXPECT_EQ(_payload_stamp(layout.GAME_DIR), "1");

        if (running) {
            // Writing the release file lets the game exit. The test then waits up to 30000 ms for
            // it before closing both process handles.
            write(release, "");
            EXPECT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        } else {
            CloseHandle(held);
        }
        // With nothing held any more, the same payload now installs fully.
        const auto later = provision_game(layout);
        EXPECT_EQ(later.outcome, Provisioned::installed) << (later.warning ? *later.warning : "");
        EXPECT_EQ(read(layout.GAME_DIR / "render.dll"), "lib v2");
        EXPECT_EQ(read(exe), game + "v2");
        EXPECT_EQ(_payload_stamp(layout.GAME_DIR), "2");
    }
}

// Every way a file of the installed game can be in use: mapped as a library, or held open
// without sharing one of what a replacement needs (writing, deleting). Provisioning copies
// nothing and says so, and Play follows it with the "Setup" warning; once the file is free, the
// update goes in.
TEST(WindowsProvision, AnyFileInUseHoldsTheUpdateAndPlayShowsTheSetupWarning) {
    // One way of keeping render.dll busy, named by how for SCOPED_TRACE.
    struct Hold {
        const char* how;
        DWORD share;  // ignored when the file is mapped instead
        bool mapped;
    };
    // Each sharing variant lacks write sharing or delete sharing, or both, so each one blocks a
    // replacement.
    const Hold holds[] = {
        {"loaded", 0, true},
        {"held without sharing", 0, false},
        {"held sharing reads", FILE_SHARE_READ, false},
        {"held sharing reads and writes", FILE_SHARE_READ | FILE_SHARE_WRITE, false},
        {"held sharing reads and deletes", FILE_SHARE_READ | FILE_SHARE_DELETE, false},
    };
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(test_support::read_file(
                  platform::own_executable_path().parent_path() / "rozozazoro.exe", bytes),
              std::error_code());
    // render.dll gets these program bytes too, so LoadLibraryExW can map it as an image.
    const std::string image(bytes.begin(), bytes.end());
    for (const auto& hold : holds) {
        SCOPED_TRACE(hold.how);
        test_support::ScopedTempDir tmp;
        const auto layout = make_layout({tmp.path() / "app", tmp.path() / "app"});
        const auto library = layout.GAME_DIR / "render.dll";
        fs::create_directories(layout.PAYLOAD_DIR);
        write(layout.PAYLOAD_DIR / files::path_from_utf8(EXE_NAME), image);
        write(layout.PAYLOAD_DIR / "render.dll", image);
        write(layout.PAYLOAD_DIR / "payload_version.txt", "1");
        ASSERT_EQ(provision_game(layout).outcome, Provisioned::installed);
        // The extracted game data is filled in (marker, default.xex and each RAWFiles name), so
        // Play's decision turns on the refused update rather than on missing data.
        fs::create_directories(layout.GAME_DATA_DIR / "RAWFiles");
        write(layout.EXTRACT_MARKER, "");
        write(layout.GAME_DATA_DIR / "default.xex", "x");
        for (const auto name : launcher::RAWFILES_NAMES)
            write(layout.GAME_DATA_DIR / "RAWFiles" / u8path(name), "x");

        HMODULE loaded = nullptr;
        HANDLE held = INVALID_HANDLE_VALUE;
        if (hold.mapped) {
            // LOAD_LIBRARY_AS_IMAGE_RESOURCE maps the file as an image without running any of its
            // code.
            loaded = LoadLibraryExW(library.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
            ASSERT_NE(loaded, nullptr);
        } else {
            held = CreateFileW(library.c_str(), GENERIC_READ, hold.share, nullptr, OPEN_EXISTING, 0,
                               nullptr);
            ASSERT_NE(held, INVALID_HANDLE_VALUE);
        }
        // Only render.dll and the stamp change, so the held library is the one file the update
        // must replace.
        write(layout.PAYLOAD_DIR / "render.dll", image + "v2");
        write(layout.PAYLOAD_DIR / "payload_version.txt", "2");
        const auto refused = provision_game(layout);
        EXPECT_EQ(refused.outcome, Provisioned::in_use) << refused.warning.value_or("");
        // The refused provisioning's payload_outcome feeds the start facts. Play must then show a
        // Setup dialog and a warning, and give no game to start.
        const PlayPlan play = decide_play(gather_start_facts(layout, refused.payload_outcome()));
        ASSERT_TRUE(play.dialog);
        EXPECT_EQ(play.dialog->title, "Setup");
        EXPECT_TRUE(play.warning);
        EXPECT_EQ(play.game, std::nullopt);
        // In the player's words, not the system's ("Sharing violation").
        EXPECT_EQ(play.dialog->message,
                  "Could not set up the game files next to the launcher:\nIn use by another "
                  "program: " +
                      files::path_to_utf8(library) +
                      "\n\nThe game, or another program, is still using these files. Close the "
                      "game, then start the launcher again.");
        // The installed stamp stays at 1, so the update is retried later.
        EXPECT_EQ(_payload_stamp(layout.GAME_DIR), "1");

        // Exactly one of the two holds was taken; releasing it frees the file for the retry.
        if (loaded) FreeLibrary(loaded);
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
        EXPECT_EQ(provision_game(layout).outcome, Provisioned::installed);
        EXPECT_EQ(read(library), image + "v2");
    }
}

}  // namespace
