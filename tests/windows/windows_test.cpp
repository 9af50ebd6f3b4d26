// What differs on Windows, run under wine: settings line breaks, the launch plan, starting the
// game as a process of its own, and the window's font.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "files/files.h"
#include "launcher/app/app.h"
#include "launcher/core/config.h"
#include "launcher/core/game.h"
#include "launcher/core/platform.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace launcher;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

fs::path u8path(std::string_view s) {
    return files::path_from_utf8(s);
}

TEST(WindowsSettings, LinesEndInCarriageReturnLineFeed) {
    test_support::ScopedTempDir tmp;
    const auto layout = make_layout({tmp.path(), tmp.path()});
    const Config cfg{"C:\\Users\\P\u00e9ter\\Games\\Quarn & Oskel.pkg", true};
    save_config(layout, {"C:\\older.pkg", false});
    save_config(layout, cfg);  // replaces the existing file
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
    const auto plan = make_launch_plan(exe, layout, platform::current_environment());
    EXPECT_EQ(plan.working_dir, layout.GAME_DIR);
    EXPECT_EQ(plan.argv, (std::vector<std::string>{files::path_to_utf8(exe), "--game_data_root",
                                                   files::path_to_utf8(layout.GAME_DATA_DIR)}));
    int rex = 0;
    for (const auto& e : plan.env) {
        EXPECT_NE(e.rfind("VK_LOADER_LAYERS_DISABLE=", 0), 0u) << e;
        if (e.rfind("REX_", 0) == 0) ++rex;
    }
    EXPECT_EQ(rex, 3);
    EXPECT_EQ(platform::own_executable_path().filename(), "windows_tests.exe");
}

// The stand-in game's report as key, value lines.
std::vector<std::pair<std::string, std::string>> report_of(const fs::path& p) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(read(p));
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

TEST(WindowsStartProcess, TheGameReceivesExactlyItsArgumentsEnvironmentAndFolder) {
    test_support::ScopedTempDir tmp;
    const auto dir = tmp.path() / u8path("Spiel \u00f6rt (x86)");
    fs::create_directories(dir);
    fs::copy_file(platform::own_executable_path().parent_path() / "rozozazoro.exe",
                  dir / "rozozazoro.exe");
    const auto report = tmp.path() / "report.txt";

    LaunchPlan plan;
    plan.exe = dir / "rozozazoro.exe";
    plan.working_dir = dir;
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
    plan.env.push_back("ROZOZAZORO_REPORT=" + files::path_to_utf8(report));
    plan.env.push_back("QUARN_WERT=gr\u00fc\u00dfe \u2713");
    ASSERT_EQ(platform::start_process(plan), std::nullopt);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (read(report).find("command_line=") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::string> argv, env;
    std::string cwd;
    for (const auto& [key, value] : report_of(report)) {
        if (key.rfind("argv[", 0) == 0) argv.push_back(value);
        if (key == "env") env.push_back(value);
        if (key == "cwd") cwd = value;
    }
    std::vector<std::string> expected_argv;  // the report escapes backslashes and line breaks
    for (const auto& a : plan.argv) {
        std::string e;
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

TEST(WindowsStartProcess, AFailureGivesTheSystemsDescription) {
    LaunchPlan plan;
    plan.exe = "C:\\does\\not\\exist\\rozozazoro.exe";
    plan.working_dir = "C:\\";
    plan.argv = {files::path_to_utf8(plan.exe)};
    const auto err = platform::start_process(plan);
    ASSERT_TRUE(err);
    EXPECT_FALSE(err->empty());
}

TEST(WindowsWindow, OpensWithItsFontFamily) {
    test_support::ScopedTempDir tmp;
    tk::Interp interp(platform::own_executable_path().parent_path(),
                      TCL_SYSTEM_ENCODING);  // the bundled scripts
    interp.call({"proc", "tk_messageBox", "args", "lappend ::test_dialogs $args; return ok"});
    LauncherApp app(interp, make_layout({tmp.path(), tmp.path()}), std::string(64, '0'));
    interp.call({"wm", "deiconify", "."});
    interp.call({"update"});
    EXPECT_EQ(interp.call({"wm", "title", "."}), "Quarn-Oskel PC Launcher");
    const auto font = interp.call({app.status_label, "cget", "-font"});
    EXPECT_EQ(interp.call({"lindex", font, "0"}), "Segoe UI");
    // Where the family is missing, Tk falls back to one it has.
    EXPECT_FALSE(interp.call({"font", "actual", font, "-family"}).empty());
    EXPECT_EQ(interp.get_var("test_dialogs"), "");
}

}  // namespace
