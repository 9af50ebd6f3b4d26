// Windows' own ways of the settings, the launch plan, starting the game as a process of its own
// and finding it.
#include "windows/windows_support.h"

namespace {

using namespace windows_tests;

// Both layout folders are the same temporary folder. The package path has non-ASCII letters and an
// ampersand, so the saved XML must keep the UTF-8 bytes and escape the ampersand as &amp;.
TEST(WindowsSettings, LinesEndInCarriageReturnLineFeed) {
    test_support::ScopedTempDir tmp;
    const auto layout = make_layout({tmp.path(), tmp.path()});
    const Config cfg{"C:\\Users\\P\u00e9ter\\Games\\Quarn & Oskel.pkg", true};
    // Saving a different config first makes the next save write over an existing file. The
    // expected text holds only the second config, so nothing from the first save is left behind.
    save_config(layout, {"C:\\older.pkg", false});
    save_config(layout, cfg);  // replaces the existing file
    // Each line separator is CRLF, and there is no line break after the closing </launcher>.
    EXPECT_EQ(read(layout.CONFIG_PATH),
              "<?xml version='1.0' encoding='utf-8'?>\r\n<launcher>\r\n  "
              "<package_path>C:\\Users\\P\u00e9ter"
              "\\Games\\Quarn &amp; Oskel.pkg</package_path>\r\n  "
              "<auto_play>true</auto_play>\r\n</launcher>");
    const auto back = load_config(layout);
    EXPECT_EQ(back.package_path, cfg.package_path);
    EXPECT_TRUE(back.auto_play);
}

TEST(WindowsLaunchPlan, KeepsTheEnvironmentButForTheGamesVariables) {
    test_support::ScopedTempDir tmp;
    const auto layout = make_layout({tmp.path(), tmp.path()});
    const auto exe = layout.GAME_DIR / "rozozazoro.exe";
    // The plan starts from the test process's own environment, so the filtering below is checked
    // against real variables.
    const auto plan = make_launch_plan(exe, layout, platform::current_environment());
    EXPECT_EQ(plan.working_dir, layout.GAME_DIR);
    // argv holds the exe path, then --game_data_root followed by the game data folder, all as
    // UTF-8.
    EXPECT_EQ(plan.argv, (std::vector<std::string>{files::path_to_utf8(exe), "--game_data_root",
                                                   files::path_to_utf8(layout.GAME_DATA_DIR)}));
    int rex = 0;
    for (const auto& e : plan.env) {
        // rfind(prefix, 0) == 0 is a starts-with test, so no entry may begin with
        // VK_LOADER_LAYERS_DISABLE=.
        EXPECT_NE(e.rfind("VK_LOADER_LAYERS_DISABLE=", 0), 0u) << e;
        if (e.rfind("REX_", 0) == 0) ++rex;
    }
    // Exactly three entries must begin with REX_.
    EXPECT_EQ(rex, 3);
    // Later tests copy rozozazoro.exe from this binary's folder, so this checks that the folder is
    // the test binary's own.
    EXPECT_EQ(platform::own_executable_path().filename(), "windows_tests.exe");
}

TEST(WindowsLaunch, TheGameReceivesExactlyItsArgumentsEnvironmentAndFolder) {
    test_support::ScopedTempDir tmp;
    // The folder name has spaces, a non-ASCII letter and parentheses, so the exe path and the
    // working folder both need quoting to reach the system intact.
    const auto dir = tmp.path() / u8path("Spiel \u00f6rt (x86)");
    fs::create_directories(dir);
    fs::copy_file(platform::own_executable_path().parent_path() / "rozozazoro.exe",
                  dir / "rozozazoro.exe");
    const auto report = tmp.path() / "report.txt";

    LaunchPlan plan;
    plan.exe = dir / "rozozazoro.exe";
    plan.working_dir = dir;
    // Each argument tests a command-line quoting rule: embedded quotes, backslashes before a
    // quote, an empty string, a tab, non-ASCII text, and a trailing backslash that would swallow a
    // closing quote if it were not doubled.
    plan.argv = {files::path_to_utf8(plan.exe),
                 "--game_data_root",
                 "C:\\My Games\\data\\",
                 "say \"hi\"",
                 "back\\\\\"slash",
                 "",
                 "tab\there",
                 "\u00e9t\u00e9 \u30b2\u30fc\u30e0",
                 "trailing\\"};
    plan.env = platform::current_environment();
    // The copied game writes its report to the file named by ROZOZAZORO_REPORT;
    // wait_for_game_report reads it back as argv, environment and folder.
    plan.env.push_back("ROZOZAZORO_REPORT=" + files::path_to_utf8(report));
    plan.env.push_back("QUARN_WERT=gr\u00fc\u00dfe \u2713");
    // A result of nullopt means the process started.
    ASSERT_EQ(platform::launch(plan, {}), std::nullopt);

    const auto started = wait_for_game_report(report);
    ASSERT_TRUE(started);
    const auto& [argv, env, cwd] = *started;
    std::vector<std::string> expected_argv;  // the report escapes backslashes and line breaks
    for (const auto& a : plan.argv) {
        std::string e;
        // Each backslash doubles: "trailing\" is expected in the report as "trailing\\".
        for (char c : a) e += c == '\\' ? std::string("\\\\") : std::string(1, c);
        expected_argv.push_back(e);
    }
    EXPECT_EQ(argv, expected_argv);
    EXPECT_NE(std::find(env.begin(), env.end(), "QUARN_WERT=gr\u00fc\u00dfe \u2713"), env.end());
    std::string expected_cwd;
    for (char c : files::path_to_utf8(dir))
        expected_cwd += c == '\\' ? std::string("\\\\") : std::string(1, c);
    EXPECT_EQ(cwd, expected_cwd);
}

TEST(WindowsLaunch, AFailureGivesTheSystemsDescription) {
    LaunchPlan plan;
    // No such folder exists, so the system refuses to start the program.
    plan.exe = "C:\\does\\not\\exist\\rozozazoro.exe";
    plan.working_dir = "C:\\";
    plan.argv = {files::path_to_utf8(plan.exe)};
    const auto err = platform::launch(plan, {});
    ASSERT_TRUE(err);
    // The reason is the system's description of the failure, and it must not be empty.
    EXPECT_FALSE(err->reason.empty());
}

TEST(WindowsGameLookup, FindsEachCandidateInOrder) {
    test_support::ScopedTempDir tmp;
    const auto layout = make_layout({tmp.path() / "app", tmp.path() / "app"});
    const auto build = tmp.path() / "rozozazoro-recomp" / "out" / "build";
    // Each place stays in place after the next one is created, so each later candidate must win
    // over every earlier one. Order of preference, lowest first: debug build, release build,
    // APP_DIR, GAME_DIR.
    const std::vector<fs::path> places = {build / "win-amd64-debug", build / "win-amd64-release",
                                          layout.APP_DIR, layout.GAME_DIR};
    // With no exe anywhere, the lookup finds nothing.
    EXPECT_EQ(find_game_exe(layout), std::nullopt);
    for (const auto& place : places) {
        fs::create_directories(place);
        write(place / "rozozazoro.exe", "x");
        const auto found = find_game_exe(layout);
        ASSERT_TRUE(found);
        // The found path is absolute and lexically normalized, even though the layout's folders
        // were built from a temporary path.
        EXPECT_EQ(*found, fs::absolute(place / "rozozazoro.exe").lexically_normal());
        EXPECT_TRUE(found->is_absolute());
    }
}

}  // namespace
