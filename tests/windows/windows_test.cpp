// What differs on Windows, run under wine: settings line breaks, the launch plan, starting the
// game as a process of its own, the window's font, extraction and its names, the digest, the
// error texts, long and non-ASCII paths, and stfs-extract.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "files/files.h"
#include "launcher/core/config.h"
#include "launcher/core/data_lock.h"
#include "launcher/core/game.h"
#include "launcher/core/game_files.h"
#include "launcher/core/job.h"
#include "launcher/core/platform.h"
#include "launcher/core/provision.h"
#include "launcher/core/startup.h"
#include "stfs_extract/stfs_package.h"
#include "support/app_door.h"
#include "support/file_io.h"
#include "support/stfs_builder.h"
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

void write(const fs::path& p, std::string_view text) {
    ASSERT_EQ(test_support::write_file(p, text), std::error_code()) << files::path_to_utf8(p);
}

void write_package(const fs::path& p, const test_support::PackageRecipe& recipe) {
    const auto bytes = test_support::build_package(recipe);
    ASSERT_EQ(test_support::write_file(p, std::span<const std::uint8_t>(bytes)), std::error_code());
}

// Waits until `done` holds, for at most `seconds`; whether it held.
template <typename Done>
bool wait_for(Done done, int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A folder under `base` whose full path is longer than `length` characters.
fs::path long_folder(const fs::path& base, std::size_t length) {
    fs::path dir = base;
    for (int i = 0; files::path_to_utf8(dir).size() <= length; ++i)
        dir /= u8path("a folder name of forty characters é #" + std::to_string(i % 10));
    return dir;
}

// The marker a job writes over default.xex and the nine RAWFiles copies, each of one byte.
std::string ready_marker() {
    std::vector<WrittenFile> written = {{"default.xex", 1, std::string(64, '0')}};
    for (const auto name : launcher::RAWFILES_NAMES)
        written.push_back({"RAWFiles/" + std::string(name), 1, std::string(64, '0')});
    return marker_text(10, "p.bin", std::string(64, '0'), written, "\r\n");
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

// What the stand-in game reported about its start: arguments, environment and folder, once the
// report is written; nothing when it was not written in time.
struct GameReport {
    std::vector<std::string> argv, env;
    std::string cwd;
};
std::optional<GameReport> wait_for_game_report(const fs::path& report) {
    if (!wait_for([&] { return read(report).find("command_line=") != std::string::npos; }))
        return std::nullopt;
    GameReport out;
    for (const auto& [key, value] : report_of(report)) {
        if (key.rfind("argv[", 0) == 0) out.argv.push_back(value);
        if (key == "env") out.env.push_back(value);
        if (key == "cwd") out.cwd = value;
    }
    return out;
}

TEST(WindowsLaunch, TheGameReceivesExactlyItsArgumentsEnvironmentAndFolder) {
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
    ASSERT_EQ(platform::launch(plan, {}), std::nullopt);

    const auto started = wait_for_game_report(report);
    ASSERT_TRUE(started);
    const auto& [argv, env, cwd] = *started;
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

TEST(WindowsLaunch, AFailureGivesTheSystemsDescription) {
    LaunchPlan plan;
    plan.exe = "C:\\does\\not\\exist\\rozozazoro.exe";
    plan.working_dir = "C:\\";
    plan.argv = {files::path_to_utf8(plan.exe)};
    const auto err = platform::launch(plan, {});
    ASSERT_TRUE(err);
    EXPECT_FALSE(err->reason.empty());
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
    const auto font = interp.call({AppDoor{app}.status_label(), "cget", "-font"});
    EXPECT_EQ(interp.call({"lindex", font, "0"}), "Segoe UI");
    // Where the family is missing, Tk falls back to one it has.
    EXPECT_FALSE(interp.call({"font", "actual", font, "-family"}).empty());
    EXPECT_EQ(interp.get_var("test_dialogs"), "");
}

// Each message box recorded by the tk_messageBox stand-in, as {title, message}.
std::vector<std::pair<std::string, std::string>> dialogs_of(tk::Interp& interp) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto all = interp.get_var("test_dialogs");
    const int n = std::stoi(interp.call({"llength", all}));
    for (int i = 0; i < n; ++i) {
        const auto args = interp.call({"lindex", all, std::to_string(i)});
        out.emplace_back(interp.call({"dict", "get", args, "-title"}),
                         interp.call({"dict", "get", args, "-message"}));
    }
    return out;
}

// A path as the stand-in game's report writes it: backslashes doubled.
std::string escaped(const fs::path& p) {
    std::string out;
    for (char c : files::path_to_utf8(p)) out += c == '\\' ? std::string(2, c) : std::string(1, c);
    return out;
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
        put(layout.EXTRACT_MARKER, ready_marker());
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

struct RecordingSink : JobSink {
    std::vector<std::string> statuses, failures;
    void status(const std::string& text) override { statuses.push_back(text); }
    void progress(double) override {}
    void failure(const std::string& text) override { failures.push_back(text); }
};

// One extraction job over `package`, and what it reported.
RecordingSink run_job(const fs::path& package, const Layout& layout, const std::string& digest) {
    RecordingSink sink;
    run_extraction_job(files::path_to_utf8(package), layout, digest, sink);
    return sink;
}

std::string sample_xex_digest(const fs::path& scratch) {
    const auto xex = test_support::sample_xex_bytes();
    EXPECT_EQ(test_support::write_file(scratch, std::span<const std::uint8_t>(xex)),
              std::error_code());
    return _hash_file(scratch);
}

TEST(WindowsDigest, SystemSha256GivesTheKnownDigests) {
    test_support::ScopedTempDir tmp;
    const auto p = tmp.path() / "f";
    write(p, "abc");
    EXPECT_EQ(_hash_file(p), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::string content((std::size_t{2} << 20) + 3, '\0');  // across the 1 MiB chunks
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
    write(p, content);
    EXPECT_EQ(_hash_file(p), "656c6b86c5dfacf5a84b211c3a7e5ec0b836fa6385a420042176ff587d3ae3e6");
}

TEST(WindowsExtraction, TheJobExtractsVerifiesAndMarksUnderANonAsciiFolder) {
    test_support::ScopedTempDir tmp;
    const auto app = tmp.path() / u8path("Spiele ü ゲーム");
    const auto layout = make_layout({app, app});
    const auto package = tmp.path() / u8path("Päckchen.bin");
    write_package(package, test_support::sample_package_recipe());
    const auto sink = run_job(package, layout, sample_xex_digest(tmp.path() / "x"));
    ASSERT_EQ(sink.failures, std::vector<std::string>{});
    EXPECT_TRUE(_game_data_present(layout));
    std::vector<std::uint8_t> xex;
    ASSERT_EQ(test_support::read_file(layout.GAME_DATA_DIR / "default.xex", xex),
              std::error_code());
    EXPECT_EQ(xex, test_support::sample_xex_bytes());
}

// Windows cannot exchange two folders in one step: the earlier tree steps aside under another
// name for a moment. The outcome is the same as elsewhere: exactly the package's files after a
// success, the earlier tree as it was after a refusal, nothing left beside them.
TEST(WindowsExtraction, ANewTreeTakesTheEarlierOnesPlaceWholeOrNotAtAll) {
    test_support::ScopedTempDir tmp;
    const auto app = tmp.path() / u8path("Spiele ü");
    const auto layout = make_layout({app, app});
    const auto package = tmp.path() / "p.bin";
    const auto digest = sample_xex_digest(tmp.path() / "x");
    auto bigger = test_support::sample_package_recipe();
    bigger.files.push_back({"only in the first.dat", {'1'}});
    write_package(package, bigger);
    const auto first = run_job(package, layout, digest);
    ASSERT_EQ(first.failures, std::vector<std::string>{});
    ASSERT_TRUE(files::exists_quietly(layout.GAME_DATA_DIR / "only in the first.dat"));

    write_package(package, test_support::sample_package_recipe());
    const auto second = run_job(package, layout, digest);
    ASSERT_EQ(second.failures, std::vector<std::string>{});
    EXPECT_TRUE(_game_data_present(layout));
    EXPECT_FALSE(files::exists_quietly(layout.GAME_DATA_DIR / "only in the first.dat"));
    const auto ready = test_support::tree_contents(layout.GAME_DATA_DIR);

    // Another revision; a package without default.xex; a file of the game held open without
    // sharing, as a running game holds it.
    const auto other = run_job(package, layout, std::string(64, '0'));
    EXPECT_EQ(other.failures.size(), 1u);
    EXPECT_EQ(test_support::tree_contents(layout.GAME_DATA_DIR), ready);
    auto no_xex = test_support::sample_package_recipe();
    std::erase_if(no_xex.files, [](const auto& f) { return f.name == "default.xex"; });
    write_package(package, no_xex);
    const auto refused = run_job(package, layout, digest);
    EXPECT_EQ(refused.failures.size(), 1u);
    EXPECT_EQ(test_support::tree_contents(layout.GAME_DATA_DIR), ready);
    EXPECT_FALSE(files::exists_quietly(staging_folder(layout)));
    EXPECT_FALSE(files::exists_quietly(retired_folder(layout)));
    write_package(package, bigger);
    {
        const HANDLE held =
            CreateFileW(files::system_path(layout.GAME_DATA_DIR / "default.xex").c_str(),
                        GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        const auto in_use = run_job(package, layout, digest);
        CloseHandle(held);
        // Where the system lets the folder move anyway, the new tree is whole.
        if (in_use.failures.empty())
            EXPECT_TRUE(files::exists_quietly(layout.GAME_DATA_DIR / "only in the first.dat"));
        else
            EXPECT_EQ(test_support::tree_contents(layout.GAME_DATA_DIR), ready)
                << in_use.failures[0];
    }
    EXPECT_TRUE(_game_data_present(layout));
    // An earlier tree that could not go while a file of it was open goes with the next job.
    const auto again = run_job(package, layout, digest);
    EXPECT_EQ(again.failures, std::vector<std::string>{});
    EXPECT_FALSE(files::exists_quietly(staging_folder(layout)));
    EXPECT_FALSE(files::exists_quietly(retired_folder(layout)));
}

// game_data moved to another disk and linked: the runtime's own tests do not see the link, so
// the job must, or the new tree would take the link's place on the launcher's disk.
TEST(WindowsExtraction, ALinkedGameDataStaysLinkedAndKeepsThePlayersFiles) {
    test_support::ScopedTempDir tmp;
    const auto layout = make_layout({tmp.path() / "app", tmp.path() / "app"});
    const auto moved = tmp.path() / "other disk";
    fs::create_directories(moved);
    fs::create_directories(layout.DATA_DIR);
    // Wine 8 makes the link but cannot open through it: there the test has nothing to check.
    if (!CreateSymbolicLinkW(
            files::system_path(layout.GAME_DATA_DIR).c_str(), files::system_path(moved).c_str(),
            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
        !files::is_folder_quietly(layout.GAME_DATA_DIR))
        GTEST_SKIP() << "no folder link that works can be made here";
    ASSERT_TRUE(files::is_link_quietly(layout.GAME_DATA_DIR));
    write(moved / "mine.txt", "the player's");
    const auto package = tmp.path() / "p.bin";
    const auto digest = sample_xex_digest(tmp.path() / "x");
    auto bigger = test_support::sample_package_recipe();
    bigger.files.push_back({"only in the first.dat", {'1'}});
    write_package(package, bigger);
    const auto first = run_job(package, layout, digest);
    ASSERT_EQ(first.failures, std::vector<std::string>{});
    write_package(package, test_support::sample_package_recipe());
    const auto second = run_job(package, layout, digest);
    ASSERT_EQ(second.failures, std::vector<std::string>{});
    EXPECT_TRUE(files::is_link_quietly(layout.GAME_DATA_DIR));
    EXPECT_TRUE(_game_data_present(layout));
    EXPECT_TRUE(files::is_regular_quietly(moved / "default.xex"));
    EXPECT_FALSE(files::exists_quietly(moved / "only in the first.dat"));
    EXPECT_EQ(read(moved / "mine.txt"), "the player's");
    EXPECT_FALSE(files::exists_quietly(staging_folder(layout)));
}

TEST(WindowsExtraction, NamesWindowsCannotStoreStopItBeforeAnythingIsWritten) {
    test_support::ScopedTempDir tmp;
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"default.xex", "nul.txt"}, "\u201cnul.txt\u201d is reserved for a device"},
        {{"default.xex", "COM1"}, "\u201cCOM1\u201d is reserved for a device"},
        {{"default.xex", "data."}, "\u201cdata.\u201d ends in a dot or a space"},
        {{"Data.bin", "default.xex", "data.bin"}, "\u201cData.bin\u201d and \u201cdata.bin\u201d"},
    };
    for (const auto& [names, refused] : cases) {
        test_support::PackageRecipe recipe;
        for (const auto& name : names) recipe.files.push_back({.name = name, .bytes = {'x', 'y'}});
        const stfs_extract::StfsPackage package("p.bin", test_support::build_package(recipe));
        const auto out = tmp.path() / "out";
        try {
            package.extract_all(out);
            ADD_FAILURE() << names.back() << " was extracted";
        } catch (const stfs_extract::StfsError& e) {
            EXPECT_NE(std::string(e.what()).find(refused), std::string::npos) << e.what();
        }
        EXPECT_FALSE(files::exists_quietly(out)) << names.back();
    }
}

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

// The update path: the runtime's copy over an existing file fails on Windows ("File exists").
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

TEST(WindowsProvision, ANewerPayloadReplacesTheInstalledFiles) {
    test_support::ScopedTempDir tmp;
    const auto layout = make_layout({tmp.path() / "app", tmp.path() / "app"});
    fs::create_directories(layout.PAYLOAD_DIR);
    const auto exe = files::path_from_utf8(EXE_NAME);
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
    const std::string advice =
        "\n\nThe game, or another program, is still using these files. Close the game, then "
        "start the launcher again.";
    for (const bool running : {true, false}) {
        test_support::ScopedTempDir tmp;
        const auto layout = make_layout({tmp.path() / "app", tmp.path() / "app"});
        const auto exe = layout.GAME_DIR / files::path_from_utf8(EXE_NAME);
        std::vector<std::uint8_t> bytes;
        ASSERT_EQ(test_support::read_file(
                      platform::own_executable_path().parent_path() / "rozozazoro.exe", bytes),
                  std::error_code());
        const std::string game(bytes.begin(), bytes.end());
        fs::create_directories(layout.PAYLOAD_DIR);
        write(layout.PAYLOAD_DIR / files::path_from_utf8(EXE_NAME), game);
        write(layout.PAYLOAD_DIR / "render.dll", "lib v1");
        write(layout.PAYLOAD_DIR / "payload_version.txt", "1");
        ASSERT_EQ(provision_game(layout).outcome, Provisioned::installed);

        PROCESS_INFORMATION process{};
        HANDLE held = INVALID_HANDLE_VALUE;
        const auto release = tmp.path() / "release";
        if (running) {
            SetEnvironmentVariableW(L"ROZOZAZORO_HOLD", release.c_str());
            SetEnvironmentVariableW(L"ROZOZAZORO_REPORT", (tmp.path() / "report.txt").c_str());
            STARTUPINFOW si{};
            si.cb = sizeof si;
            std::wstring command = L"\"" + exe.native() + L"\"";
            ASSERT_TRUE(CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                                       nullptr, layout.GAME_DIR.c_str(), &si, &process));
            SetEnvironmentVariableW(L"ROZOZAZORO_HOLD", nullptr);
            SetEnvironmentVariableW(L"ROZOZAZORO_REPORT", nullptr);
            ASSERT_TRUE(wait_for([&] { return fs::exists(tmp.path() / "report.txt"); }));
        } else {
            held = CreateFileW((layout.GAME_DIR / "render.dll").c_str(), GENERIC_READ,
                               FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(held, INVALID_HANDLE_VALUE);
        }
        write(layout.PAYLOAD_DIR / files::path_from_utf8(EXE_NAME), game + "v2");
        write(layout.PAYLOAD_DIR / "render.dll", "lib v2");
        write(layout.PAYLOAD_DIR / "payload_version.txt", "2");
        const auto refused = provision_game(layout);
        EXPECT_EQ(refused.outcome, Provisioned::in_use) << running;
        EXPECT_FALSE(refused.game_current());
        ASSERT_TRUE(refused.warning);
        EXPECT_EQ(
            refused.warning->rfind("Could not set up the game files next to the launcher:\n", 0),
            0u)
            << *refused.warning;
        EXPECT_NE(refused.warning->find(
                      files::path_to_utf8(running ? exe : layout.GAME_DIR / "render.dll")),
                  std::string::npos)
            << *refused.warning;
        EXPECT_EQ(refused.warning->substr(refused.warning->size() -
                                          std::min(refused.warning->size(), advice.size())),
                  advice);
        EXPECT_EQ(read(layout.GAME_DIR / "render.dll"), "lib v1");  // nothing copied
        EXPECT_EQ(_payload_stamp(layout.GAME_DIR), "1");

        if (running) {
            write(release, "");
            EXPECT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        } else {
            CloseHandle(held);
        }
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
    struct Hold {
        const char* how;
        DWORD share;  // ignored when the file is mapped instead
        bool mapped;
    };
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
        fs::create_directories(layout.GAME_DATA_DIR / "RAWFiles");
        write(layout.EXTRACT_MARKER, ready_marker());
        write(layout.GAME_DATA_DIR / "default.xex", "x");
        for (const auto name : launcher::RAWFILES_NAMES)
            write(layout.GAME_DATA_DIR / "RAWFiles" / u8path(name), "x");

        HMODULE loaded = nullptr;
        HANDLE held = INVALID_HANDLE_VALUE;
        if (hold.mapped) {
            loaded = LoadLibraryExW(library.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
            ASSERT_NE(loaded, nullptr);
        } else {
            held = CreateFileW(library.c_str(), GENERIC_READ, hold.share, nullptr, OPEN_EXISTING, 0,
                               nullptr);
            ASSERT_NE(held, INVALID_HANDLE_VALUE);
        }
        write(layout.PAYLOAD_DIR / "render.dll", image + "v2");
        write(layout.PAYLOAD_DIR / "payload_version.txt", "2");
        const auto refused = provision_game(layout);
        EXPECT_EQ(refused.outcome, Provisioned::in_use) << refused.warning.value_or("");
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
        EXPECT_EQ(_payload_stamp(layout.GAME_DIR), "1");

        if (loaded) FreeLibrary(loaded);
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
        EXPECT_EQ(provision_game(layout).outcome, Provisioned::installed);
        EXPECT_EQ(read(library), image + "v2");
    }
}

// stfs-extract's lines: a console gets them as wide text, whole whatever its code page; a file
// or a pipe gets the UTF-8 bytes.
TEST(WindowsConsole, Utf8TextReachesAConsoleWholeAndAFileAsBytes) {
    const std::string text = "Spiele \u00E9\u00FC\u00DF\u03A9.bin";
    test_support::ScopedTempDir tmp;
    {
        auto file = files::open_file(tmp.path() / "out.txt", "wb");
        ASSERT_TRUE(file);
        EXPECT_TRUE(files::write_utf8(file.get(), text));
    }
    EXPECT_EQ(read(tmp.path() / "out.txt"), text);

    FreeConsole();
    if (!AllocConsole()) GTEST_SKIP() << "no console can be made here";
    SetConsoleOutputCP(437);                      // a code page without these characters
    std::FILE* out = _wfopen(L"CONOUT$", L"r+");  // a console handle as stdout has it: read too
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(files::write_utf8(out, text));
    std::fclose(out);
    HANDLE console =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(console, INVALID_HANDLE_VALUE);
    std::wstring shown(11, L'\0');
    DWORD got = 0;
    EXPECT_TRUE(ReadConsoleOutputCharacterW(console, shown.data(), 11, COORD{0, 0}, &got));
    CloseHandle(console);
    FreeConsole();
    EXPECT_EQ(shown.substr(0, got), L"Spiele \u00E9\u00FC\u00DF\u03A9");
}

TEST(WindowsErrors, SystemTextsComeWithoutInsertsOrLineBreaks) {
    constexpr int BAD_EXE_FORMAT = 193;  // "... for %1." in the system's table
    const auto text = files::describe(std::error_code(BAD_EXE_FORMAT, std::system_category()));
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find('%'), std::string::npos) << text;
    EXPECT_NE(text.back(), '\n');
    const auto with_path =
        files::describe(std::error_code(BAD_EXE_FORMAT, std::system_category()), "C:\\g\\x.exe");
    EXPECT_EQ(with_path.find('%'), std::string::npos) << with_path;
    EXPECT_NE(with_path.find("C:\\g\\x.exe"), std::string::npos) << with_path;
    EXPECT_EQ(files::describe(std::make_error_code(std::errc::no_such_file_or_directory), "x"),
              std::make_error_code(std::errc::no_such_file_or_directory).message() + ": x");
    // The system's sentence loses its period before the path: no "Access is denied.: x".
    constexpr int ACCESS_DENIED = 5;
    const auto denied = std::error_code(ACCESS_DENIED, std::system_category());
    const auto sentence = files::describe(denied);
    ASSERT_TRUE(sentence.ends_with(".")) << sentence;
    EXPECT_EQ(files::describe(denied, "C:\\g\\x.exe"),
              sentence.substr(0, sentence.size() - 1) + ": C:\\g\\x.exe");

    // The same wording where the game fails to start.
    test_support::ScopedTempDir tmp;
    LaunchPlan plan;
    plan.exe = tmp.path() / "rozozazoro.exe";
    write(plan.exe, "not a program");
    plan.working_dir = tmp.path();
    plan.argv = {files::path_to_utf8(plan.exe)};
    const auto err = platform::launch(plan, {});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->reason.find('%'), std::string::npos) << err->reason;
    EXPECT_NE(err->reason.find(files::path_to_utf8(plan.exe)), std::string::npos) << err->reason;
}

TEST(WindowsGameLookup, FindsEachCandidateInOrder) {
    test_support::ScopedTempDir tmp;
    const auto layout = make_layout({tmp.path() / "app", tmp.path() / "app"});
    const auto build = tmp.path() / "rozozazoro-recomp" / "out" / "build";
    const std::vector<fs::path> places = {build / "win-amd64-debug", build / "win-amd64-release",
                                          layout.APP_DIR, layout.GAME_DIR};
    EXPECT_EQ(find_game_exe(layout), std::nullopt);
    for (const auto& place : places) {
        fs::create_directories(place);
        write(place / "rozozazoro.exe", "x");
        const auto found = find_game_exe(layout);
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, fs::absolute(place / "rozozazoro.exe").lexically_normal());
        EXPECT_TRUE(found->is_absolute());
    }
}

TEST(WindowsLongPaths, FilesAndTheGameLookupBeyond260Characters) {
    test_support::ScopedTempDir tmp;
    const auto app = long_folder(tmp.path(), 300);
    ASSERT_EQ(files::system_path(app).native().rfind(L"\\\\?\\", 0), 0u);
    std::error_code ec;
    fs::create_directories(files::system_path(app), ec);
    ASSERT_FALSE(ec) << ec.message();
    const auto layout = make_layout({app, app});

    // The game where provisioning puts it, written and read by the file helpers.
    fs::create_directories(files::system_path(layout.GAME_DIR), ec);
    const auto stand_in = platform::own_executable_path().parent_path() / "rozozazoro.exe";
    std::vector<std::uint8_t> game;
    ASSERT_EQ(test_support::read_file(stand_in, game), std::error_code());
    ASSERT_EQ(test_support::write_file(layout.GAME_DIR / "rozozazoro.exe",
                                       std::span<const std::uint8_t>(game)),
              std::error_code());
    const auto exe = find_game_exe(layout);
    ASSERT_TRUE(exe);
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
            EXPECT_EQ(provision_game(layout).warning, std::nullopt) << version;
            std::vector<std::uint8_t> installed;
            EXPECT_EQ(test_support::read_file(layout.GAME_DIR / exe, installed), std::error_code());
            EXPECT_EQ(std::string(installed.begin(), installed.end()), "game v" + version);
        }
        EXPECT_EQ(find_game_exe(layout), layout.GAME_DIR / exe);

        const Config cfg{files::path_to_utf8(package), true};
        save_config(layout, cfg);
        save_config(layout, cfg);  // over the existing file
        const auto back = load_config(layout);
        EXPECT_EQ(back.package_path, cfg.package_path);
        EXPECT_TRUE(back.auto_play);

        {
            const auto lock = DataLock::acquire(layout);
            EXPECT_TRUE(lock.held());
            EXPECT_THROW(DataLock::acquire(layout), DataLockError);
        }
        // A refused package takes what it extracted away again, and nothing else.
        const auto refused = run_job(package, layout, std::string(64, '0'));
        EXPECT_EQ(refused.failures.size(), 1u);
        EXPECT_FALSE(files::exists_quietly(layout.GAME_DATA_DIR));
        EXPECT_TRUE(files::is_regular_quietly(layout.GAME_DIR / exe));
        const auto sink = run_job(package, layout, digest);
        EXPECT_EQ(sink.failures, std::vector<std::string>{});
        EXPECT_TRUE(_game_data_present(layout));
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
        for (char c : a) e += c == '\\' ? std::string(2, c) : std::string(1, c);
        expected.push_back(e);
    }
    EXPECT_EQ(argv, expected);
}

TEST(WindowsStfsExtract, TakesNonAsciiPathsFromTheWideCommandLine) {
    test_support::ScopedTempDir tmp;
    const auto folder = tmp.path() / u8path("Pakete \u00e4\u00f6 \u2713 \u30b2\u30fc\u30e0");
    fs::create_directories(folder);
    const auto package = folder / u8path("P\u00e4ckchen.bin");
    write_package(package, test_support::sample_package_recipe());
    const auto out = folder / u8path("Ausgabe \u00fc");
    LaunchPlan plan;
    plan.exe = platform::own_executable_path().parent_path() / "stfs-extract.exe";
    plan.working_dir = tmp.path();
    plan.argv = {files::path_to_utf8(plan.exe), "--copies", "RAWFiles=PanelMeta.xml",
                 files::path_to_utf8(package), files::path_to_utf8(out)};
    plan.env = platform::current_environment();
    ASSERT_EQ(platform::launch(plan, {}), std::nullopt);
    const auto last = out / "RAWFiles" / "PanelMeta.xml";
    ASSERT_TRUE(wait_for([&] { return files::is_regular_quietly(last); }));
    std::vector<std::uint8_t> xex;
    EXPECT_TRUE(wait_for([&] {
        return !test_support::read_file(out / "default.xex", xex) &&
               xex == test_support::sample_xex_bytes();
    }));
}

}  // namespace
