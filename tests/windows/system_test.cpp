// The system's texts and consoles, paths beyond 260 characters, stfs-extract's wide command line.
#include "windows/windows_support.h"

namespace {

using namespace windows_tests;

// stfs-extract's lines: a console gets them as wide text, whole whatever its code page; a file
// or a pipe gets the UTF-8 bytes.
TEST(WindowsConsole, Utf8TextReachesAConsoleWholeAndAFileAsBytes) {
    const std::string text = "Spiele \u00E9\u00FC\u00DF\u03A9.bin";
    test_support::ScopedTempDir tmp;
    {
        // Opened with "wb", so no CRLF translation occurs and the file must hold exactly the UTF-8
        // bytes.
        auto file = files::open_file(tmp.path() / "out.txt", "wb");
        ASSERT_TRUE(file);
        EXPECT_TRUE(files::write_utf8(file.get(), text));
    }
    EXPECT_EQ(read(tmp.path() / "out.txt"), text);

    // Detaching any inherited console lets AllocConsole create a fresh one, whose text starts at
    // the top-left cell.
    FreeConsole();
    if (!AllocConsole()) GTEST_SKIP() << "no console can be made here";
    SetConsoleOutputCP(437);                      // a code page without these characters
    std::FILE* out = _wfopen(L"CONOUT$", L"r+");  // a console handle as stdout has it: read too
    ASSERT_NE(out, nullptr);
    // The output code page is set, yet the written text must still show correctly.
    EXPECT_TRUE(files::write_utf8(out, text));
    std::fclose(out);
    HANDLE console =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(console, INVALID_HANDLE_VALUE);
    // The 11 cells are "Spiele " (7 cells) plus the four non-ASCII letters; ".bin" is not read
    // back.
    std::wstring shown(11, L'\0');
    DWORD got = 0;
    EXPECT_TRUE(ReadConsoleOutputCharacterW(console, shown.data(), 11, COORD{0, 0}, &got));
    CloseHandle(console);
    FreeConsole();
    EXPECT_EQ(shown.substr(0, got), L"Spiele \u00E9\u00FC\u00DF\u03A9");
}

TEST(WindowsErrors, SystemTextsComeWithoutInsertsOrLineBreaks) {
    constexpr int BAD_EXE_FORMAT = 193;  // "... for %1." in the system's table
    // A system text without an insert supplied must come back with its %1 placeholder gone.
    const auto text = files::describe(std::error_code(BAD_EXE_FORMAT, std::system_category()));
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find('%'), std::string::npos) << text;
    // The text must not end with a line break.
    EXPECT_NE(text.back(), '\n');
    const auto with_path =
        files::describe(std::error_code(BAD_EXE_FORMAT, std::system_category()), "C:\\g\\x.exe");
    EXPECT_EQ(with_path.find('%'), std::string::npos) << with_path;
    EXPECT_NE(with_path.find("C:\\g\\x.exe"), std::string::npos) << with_path;
    // Non-system categories get the plain form message + ": " + path.
    EXPECT_EQ(files::describe(std::make_error_code(std::errc::no_such_file_or_directory), "x"),
              std::make_error_code(std::errc::no_such_file_or_directory).message() + ": x");
    // The system's sentence loses its period before the path: no "Access is denied.: x".
    constexpr int ACCESS_DENIED = 5;
    const auto denied = std::error_code(ACCESS_DENIED, std::system_category());
    const auto sentence = files::describe(denied);
    ASSERT_TRUE(sentence.ends_with(".")) << sentence;
    // The path replaces the final period: "sentence." becomes "sentence: C:\g\x.exe".
    EXPECT_EQ(files::describe(denied, "C:\\g\\x.exe"),
              sentence.substr(0, sentence.size() - 1) + ": C:\\g\\x.exe");

    // The same wording where the game fails to start.
    test_support::ScopedTempDir tmp;
    LaunchPlan plan;
    plan.exe = tmp.path() / "rozozazoro.exe";
    // The file exists but holds text, not a program, so starting it fails.
    write(plan.exe, "not a program");
    plan.working_dir = tmp.path();
    plan.argv = {files::path_to_utf8(plan.exe)};
    const auto err = platform::launch(plan, {});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->reason.find('%'), std::string::npos) << err->reason;
    // The launch failure must use the same wording as describe: no placeholder, and the exe path
    // included.
    EXPECT_NE(err->reason.find(files::path_to_utf8(plan.exe)), std::string::npos) << err->reason;
}

TEST(WindowsLongPaths, FilesAndTheGameLookupBeyond260Characters) {
    test_support::ScopedTempDir tmp;
    // The folder path is built to the requested length of 300 characters, beyond the 260-character
    // limit.
    const auto app = long_folder(tmp.path(), 300);
    ASSERT_EQ(files::system_path(app).native().rfind(L"\\\\?\\", 0), 0u);
    std::error_code ec;
    // Raw std::filesystem calls get the prefixed path; the project's helpers below get the plain
    // long path and must handle it themselves.
    fs::create_directories(files::system_path(app), ec);
    ASSERT_FALSE(ec) << ec.message();
    const auto layout = make_layout({app, app});

    // The game where provisioning puts it, written and read by the file helpers.
    fs::create_directories(files::system_path(layout.GAME_DIR), ec);
    const auto stand_in = platform::own_executable_path().parent_path() / "rozozazoro.exe";
    std::vector<std::uint8_t> game;
    ASSERT_EQ(test_support::read_file(stand_in, game), std::error_code());
    // write_file gets the plain long path, so it must reach the file beyond 260 characters by
    // itself.
    ASSERT_EQ(test_support::write_file(layout.GAME_DIR / "rozozazoro.exe",
                                       std::span<const std::uint8_t>(game)),
              std::error_code());
    const auto exe = find_game_exe(layout);
    ASSERT_TRUE(exe);
    // The lookup returns the plain layout path, not the prefixed form.
    EXPECT_EQ(*exe, layout.GAME_DIR / "rozozazoro.exe");
}

// Everything a start does in the install folder, from just under the plain limit (whose files
// lie beyond it) to far beyond it.
TEST(WindowsLongPaths, StartUpInAnInstallFolderBeyond260Characters) {
    test_support::ScopedTempDir tmp;
    const auto digest = sample_xex_digest(tmp.path() / "x");
    const auto package = tmp.path() / "package.bin";
    write_package(package, test_support::sample_package_recipe());
    const auto exe = files::path_from_utf8(EXE_NAME);
    // At 230 characters the folder itself is under the limit, but files inside it are not; 300 and
    // 700 are past the limit from the folder on.
    for (const std::size_t length : {230, 300, 700}) {
        SCOPED_TRACE(length);
        const auto app = long_folder(tmp.path() / std::to_string(length), length);
        const auto layout = make_layout({app, app});
        std::error_code ec;
        fs::create_directories(files::system_path(layout.PAYLOAD_DIR), ec);
        ASSERT_FALSE(ec) << ec.message();

        // A first install, then an update over the installed files.
        for (const std::string version : {"1", "2"}) {
            write(layout.PAYLOAD_DIR / exe, "game v" + version);
            write(layout.PAYLOAD_DIR / "payload_version.txt", version);
            // The second pass copies over the installed exe, which must also work beyond the
            // limit.
            EXPECT_EQ(provision_game(layout).warning, std::nullopt) << version;
            std::vector<std::uint8_t> installed;
            EXPECT_EQ(test_support::read_file(layout.GAME_DIR / exe, installed), std::error_code());
            EXPECT_EQ(std::string(installed.begin(), installed.end()), "game v" + version);
        }
        EXPECT_EQ(find_game_exe(layout), layout.GAME_DIR / exe);

        const Config cfg{files::path_to_utf8(package), true};
        save_config(layout, cfg);
        // Saving again makes the second save replace an existing file at a long path.
        save_config(layout, cfg);  // over the existing file
        const auto back = load_config(layout);
        EXPECT_EQ(back.package_path, cfg.package_path);
        EXPECT_TRUE(back.auto_play);

        {
            // While one lock is held, a second acquire throws DataLockError. The lock is released
            // at the closing brace, before the jobs run.
            const auto lock = DataLock::acquire(layout);
            EXPECT_TRUE(lock.held());
            EXPECT_THROW(DataLock::acquire(layout), DataLockError);
        }
        // A refused package takes what it extracted away again, and nothing else.
        const auto refused = run_job(package, layout, std::string(64, '0'));
        EXPECT_EQ(refused.failures.size(), 1u);
        EXPECT_FALSE(files::exists_quietly(layout.GAME_DATA_DIR));
        EXPECT_TRUE(files::is_regular_quietly(layout.GAME_DIR / exe));
        // With the sample's digest, the same package extracts with no failures.
        const auto sink = run_job(package, layout, digest);
        EXPECT_EQ(sink.failures, std::vector<std::string>{});
        EXPECT_TRUE(_game_data_present(layout));
        // remove_tree must delete the whole long-path folder, so the next length starts clean.
        EXPECT_EQ(files::remove_tree(app), std::error_code());
        EXPECT_FALSE(files::exists_quietly(app));
    }
}

// The program and its folder reach the system in their short form; the game still gets its
// arguments in the long one.
TEST(WindowsLongPaths, TheGameStartsBeyond260Characters) {
    test_support::ScopedTempDir tmp;
    const auto layout = make_layout({long_folder(tmp.path(), 300), tmp.path()});
    std::error_code ec;
    fs::create_directories(files::system_path(layout.GAME_DIR), ec);
    std::vector<std::uint8_t> game;
    ASSERT_EQ(test_support::read_file(
                  platform::own_executable_path().parent_path() / "rozozazoro.exe", game),
              std::error_code());
    ASSERT_EQ(test_support::write_file(layout.GAME_DIR / "rozozazoro.exe",
                                       std::span<const std::uint8_t>(game)),
              std::error_code());
    const auto exe = layout.GAME_DIR / "rozozazoro.exe";
    // The plan is built from the layout with its long GAME_DIR.
    auto plan = make_launch_plan(exe, layout, platform::current_environment());
    const auto report = tmp.path() / "long-report.txt";
    plan.env.push_back("ROZOZAZORO_REPORT=" + files::path_to_utf8(report));
    ASSERT_EQ(platform::launch(plan, {}), std::nullopt);
    const auto started = wait_for_game_report(report);
    ASSERT_TRUE(started);
    const auto& argv = started->argv;
    std::vector<std::string> expected;  // the report escapes backslashes
    for (const auto& a : plan.argv) {
        std::string e;
        // std::string(2, c) doubles each backslash, just as the report does.
        for (char c : a) e += c == '\\' ? std::string(2, c) : std::string(1, c);
        expected.push_back(e);
    }
    // argv must still match the plan's long-form paths exactly.
    EXPECT_EQ(argv, expected);
}

TEST(WindowsStfsExtract, TakesNonAsciiPathsFromTheWideCommandLine) {
    test_support::ScopedTempDir tmp;
    // The folder mixes Latin, a check mark and Japanese, so stfs-extract must read its paths from
    // the wide command line.
    const auto folder = tmp.path() / u8path("Pakete \u00e4\u00f6 \u2713 \u30b2\u30fc\u30e0");
    fs::create_directories(folder);
    const auto package = folder / u8path("P\u00e4ckchen.bin");
    write_package(package, test_support::sample_package_recipe());
    const auto out = folder / u8path("Ausgabe \u00fc");
    LaunchPlan plan;
    plan.exe = platform::own_executable_path().parent_path() / "stfs-extract.exe";
    plan.working_dir = tmp.path();
    // --copies asks for RAWFiles/PanelMeta.xml in the output folder, and its appearance is what
    // the wait below watches for.
    plan.argv = {files::path_to_utf8(plan.exe), "--copies", "RAWFiles=PanelMeta.xml",
                 files::path_to_utf8(package), files::path_to_utf8(out)};
    plan.env = platform::current_environment();
    ASSERT_EQ(platform::launch(plan, {}), std::nullopt);
    const auto last = out / "RAWFiles" / "PanelMeta.xml";
    ASSERT_TRUE(wait_for([&] { return files::is_regular_quietly(last); }));
    std::vector<std::uint8_t> xex;
    EXPECT_TRUE(wait_for([&] {
        // read_file returns an error code, so !ec means the read succeeded. The test keeps polling
        // until default.xex holds the sample bytes.
        return !test_support::read_file(out / "default.xex", xex) &&
               xex == test_support::sample_xex_bytes();
    }));
}

}  // namespace
