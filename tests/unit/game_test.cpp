/*
 * Checks the launcher core: where it looks for the game executable, when the extracted game data
 * counts as present, and how a launch is planned on POSIX and Windows. Game data is vouched for by
 * an extraction marker. An old two-line marker requires default.xex and each RAWFiles name, while
 * a listing marker requires every listed file, at its size, as a regular file. A launch plan fixes
 * the executable, working folder, arguments and environment. On Windows, windows_command_line and
 * windows_environment_block turn those into one command line and one environment block.
 */
#include "launcher/core/game.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "launcher/core/game_files.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedTempDir;

// Creates the parent folders first, since the test trees start empty.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// A launcher folder inside a checkout-like tree, so the build-output candidates have a home.
struct Tree {
    ScopedTempDir tmp;
    fs::path app = tmp.path() / "launcher";
    // make_layout takes both of its paths from the app folder here.
    Layout layout = make_layout({app, app});
    // Path of a build output named from BUILD_PLATFORM and the build kind, in the checkout tree
    // beside the launcher folder.
    fs::path build(const char* kind) const {
        return tmp.path() / "rozozazoro-recomp" / "out" / "build" /
               (std::string(BUILD_PLATFORM) + "-" + kind) / std::string(EXE_NAME);
    }
};

// Candidates are created from last to first, and each new one must take over the result, so the
// earliest existing candidate always wins.
TEST(FindGameExe, PrefersCandidatesInOrder) {
    Tree t;
    const auto exe = std::string(EXE_NAME);
    EXPECT_EQ(exe_candidates(t.layout),
              (std::vector<fs::path>{t.layout.GAME_DIR / exe, t.app / exe, t.build("release"),
                                     t.build("debug")}));
    EXPECT_FALSE(find_game_exe(t.layout));
    touch(t.build("debug"));
    EXPECT_EQ(find_game_exe(t.layout), t.build("debug"));
    touch(t.build("release"));
    EXPECT_EQ(find_game_exe(t.layout), t.build("release"));
    touch(t.app / exe);
    EXPECT_EQ(find_game_exe(t.layout), t.app / exe);
    // A folder at GAME_DIR / exe still wins, since the search checks only that the path exists.
    fs::create_directories(t.layout.GAME_DIR / exe);  // a folder counts as found
    EXPECT_EQ(find_game_exe(t.layout), t.layout.GAME_DIR / exe);
    for (const auto& c : exe_candidates(t.layout)) {
        // Every candidate is absolute and holds no "..".
        EXPECT_TRUE(c.is_absolute());
        EXPECT_EQ(c.string().find(".."), std::string::npos) << c;
    }
}

// A marker of the two lines alone, as launchers wrote before markers listed files.
TEST(GameDataPresent, ATwoLineMarkerNeedsXexAndEveryRawFile) {
    Tree t;
    const auto& d = t.layout.GAME_DATA_DIR;
    // Writes the two-line marker and every file it requires; the digest is 64 characters of 'a'.
    auto complete = [&] {
        fs::create_directories(d);
        std::ofstream(t.layout.EXTRACT_MARKER)
            << "10 files extracted from p.bin\ndefault.xex sha256: " << std::string(64, 'a')
            << "\n";
        touch(d / "default.xex");
        for (auto name : launcher::RAWFILES_NAMES) touch(d / "RAWFiles" / std::string(name));
    };
    complete();
    EXPECT_TRUE(_game_data_present(t.layout));
    // Never what settling moves into place: only a listing vouches for a tree beside game_data.
    EXPECT_FALSE(is_ready_tree(t.layout, d));
    const std::vector<fs::path> each_required = [&] {
        std::vector<fs::path> v = {t.layout.EXTRACT_MARKER, d / "default.xex"};
        for (auto name : launcher::RAWFILES_NAMES) v.push_back(d / "RAWFiles" / std::string(name));
        return v;
    }();
    // Each required path in turn is removed and then replaced by a folder. Both must fail the
    // check, and complete() restores the tree for the next path.
    for (const auto& gone : each_required) {
        fs::remove(gone);
        EXPECT_FALSE(_game_data_present(t.layout)) << gone;
        fs::create_directories(gone);  // a folder is not a regular file
        EXPECT_FALSE(_game_data_present(t.layout)) << gone;
        fs::remove(gone);
        complete();
    }
    // The top-level copy of a required file does not stand in for the RAWFiles one.
    fs::remove(d / "RAWFiles" / "PanelMeta.xml");
    touch(d / "PanelMeta.xml");
    EXPECT_FALSE(_game_data_present(t.layout));
}

// A tree as an extraction leaves it: every file listed in the marker with its size.
struct ListedTree : Tree {
    // The name, size and digest records handed to marker_text.
    std::vector<WrittenFile> written;
    fs::path d = layout.GAME_DATA_DIR;

    ListedTree() {
        std::vector<std::string> names = {"default.xex", "audio.xwb", "intro.wmv"};
        for (auto name : RAWFILES_NAMES) names.emplace_back(name);
        // Sizes start at 1 and grow by 3 per name, so no two names share a size and a swapped or
        // truncated file shows. A required file and its RAWFiles copy share one size.
        std::size_t size = 1;
        for (const auto& name : names) {
            put(name, size);
            if (is_required_file(name)) put("RAWFiles/" + name, size);
            size += 3;
        }
        // The constructor ends by listing in the marker every file it put.
        write_marker(written);
    }
    void put(const std::string& name, std::size_t size) {
        // Creates RAWFiles before the first "RAWFiles/" name is written.
        fs::create_directories((d / name).parent_path());
        std::ofstream(d / name) << std::string(size, 'x');
        written.push_back({name, size, std::string(64, '0')});
    }
    void write_marker(const std::vector<WrittenFile>& files, std::string_view line_break = "\n") {
        // Binary mode keeps the line breaks as given, so "\r\n" reaches the file unchanged.
        std::ofstream(layout.EXTRACT_MARKER, std::ios::binary)
            << marker_text(12, "p.bin", std::string(64, '0'), files, line_break);
    }
};

// A listing marker satisfies both checks, whether its lines end in "\n" or in "\r\n".
TEST(GameDataPresent, EveryListedFileMustBeThereWithItsSize) {
    ListedTree t;
    EXPECT_TRUE(_game_data_present(t.layout));
    EXPECT_TRUE(is_ready_tree(t.layout, t.d));
    t.write_marker(t.written, "\r\n");  // as Windows writes it
    EXPECT_TRUE(is_ready_tree(t.layout, t.d));
    // Restores "\n" lines before the loop.
    t.write_marker(t.written);
    // For each listed file, four replacements must fail the check: moving it away, growing it by
    // one byte, a folder, and a link to the right-size original. Moving it back must pass again.
    for (const auto& file : t.written) {
        SCOPED_TRACE(file.name);
        const auto path = t.d / file.name;
        fs::rename(path, t.tmp.path() / "aside");
        EXPECT_FALSE(_game_data_present(t.layout));  // gone: half removed, half restored
        std::ofstream(path) << std::string(file.size + 1, 'x');
        EXPECT_FALSE(_game_data_present(t.layout));  // another size
        fs::remove(path);
        fs::create_directory(path);
        EXPECT_FALSE(_game_data_present(t.layout));  // a folder in its place
        fs::remove(path);
        fs::create_symlink(t.tmp.path() / "aside", path);
        EXPECT_FALSE(_game_data_present(t.layout));  // a link, even to the right size
        fs::remove(path);
        fs::rename(t.tmp.path() / "aside", path);
        EXPECT_TRUE(_game_data_present(t.layout));
    }
}

// A marker that is not one an extraction writes vouches for nothing.
TEST(GameDataPresent, AMarkerOfAnotherShapeVouchesForNothing) {
    // Every digest is 64 zeros, the length the short-digest case breaks.
    const std::string digest(64, '0');
    const struct {
        const char* what;
        std::function<void(std::vector<WrittenFile>&)> change;
    } cases[] = {
        {"a RAWFiles copy left out",
         [](auto& w) {
             std::erase_if(w, [](auto& f) { return f.name == "RAWFiles/lextab.dat"; });
         }},
        {"default.xex left out",
         [](auto& w) { std::erase_if(w, [](auto& f) { return f.name == "default.xex"; }); }},
        {"a name leading up",
         [&](auto& w) {
             w.push_back({"../x", 1, digest});
         }},
        {"an absolute name",
         [&](auto& w) {
             w.push_back({"/etc/passwd", 1, digest});
         }},
        {"a deeper name",
         [&](auto& w) {
             w.push_back({"RAWFiles/a/b", 1, digest});
         }},
        {"a dot",
         [&](auto& w) {
             w.push_back({".", 0, digest});
         }},
        {"a backslash",
         [&](auto& w) {
             w.push_back({"a\\b", 1, digest});
         }},
        {"a short digest", [&](auto& w) { w[0].sha256 = "abc"; }},
    };
    // Each case starts from a fresh, complete tree, so only its one change to the listing can make
    // the check fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ListedTree t;
        auto written = t.written;
        c.change(written);
        t.write_marker(written);
        EXPECT_FALSE(_game_data_present(t.layout));
    }
    // A marker whose last line has no line end is refused as well.
    ListedTree t;
    std::ofstream(t.layout.EXTRACT_MARKER, std::ios::app) << "no line end";
    EXPECT_FALSE(_game_data_present(t.layout));
}

// Returns the value after "name=", "<absent>" when no entry matches, or "<duplicate>" when several
// do. The prefix match is exact in letter case.
std::string env_value(const std::vector<std::string>& env, const std::string& name) {
    std::string found = "<absent>";
    int count = 0;
    for (const auto& e : env)
        if (e.rfind(name + "=", 0) == 0) {
            found = e.substr(name.size() + 1);
            ++count;
        }
    return count > 1 ? "<duplicate>" : found;
}

TEST(LaunchPlan, ArgumentsAndWorkingDirectory) {
    const auto layout = make_layout({"/games/launcher", "/games/launcher"});
    // The "game/../game" in the given path is resolved away in the plan.
    const auto plan = make_launch_plan("/games/launcher/RozozAzoro-Data/game/../game/rozozazoro",
                                       layout, {}, Platform::posix);
    // On POSIX the plan replaces the launcher process.
    EXPECT_EQ(plan.how, LaunchPlan::How::replace);
    EXPECT_EQ(plan.exe, "/games/launcher/RozozAzoro-Data/game/rozozazoro");
    // The working folder is the folder of the resolved executable.
    EXPECT_EQ(plan.working_dir, "/games/launcher/RozozAzoro-Data/game");
    // The arguments are the executable, then --game_data_root with the layout's game data folder.
    EXPECT_EQ(plan.argv, (std::vector<std::string>{
                             "/games/launcher/RozozAzoro-Data/game/rozozazoro", "--game_data_root",
                             "/games/launcher/RozozAzoro-Data/game_data"}));
}

TEST(LaunchPlan, EnvironmentRules) {
    const auto layout = make_layout({"/g", "/g"});
    const std::string exe = "/g/bin/rozozazoro";
    // LD_LIBRARY_PATH gets the executable's folder in front, so "/opt/lib" becomes
    // "/g/bin:/opt/lib" and an empty value leaves "/g/bin". Of two entries only the first is kept.
    // The RenderDoc layer is appended to VK_LOADER_LAYERS_DISABLE after a comma, even when it is
    // already listed.
    const struct {
        std::vector<std::string> env;
        std::string ld, vk;
    } cases[] = {
        {{"LD_LIBRARY_PATH=/opt/lib"}, "/g/bin:/opt/lib", "VK_LAYER_RENDERDOC_Capture"},
        {{"LD_LIBRARY_PATH="}, "/g/bin", "VK_LAYER_RENDERDOC_Capture"},
        {{}, "/g/bin", "VK_LAYER_RENDERDOC_Capture"},
        {{"VK_LOADER_LAYERS_DISABLE=VK_LAYER_RENDERDOC_Capture"},
         "/g/bin",
         "VK_LAYER_RENDERDOC_Capture,VK_LAYER_RENDERDOC_Capture"},
        {{"VK_LOADER_LAYERS_DISABLE=A,B"}, "/g/bin", "A,B,VK_LAYER_RENDERDOC_Capture"},
        {{"LD_LIBRARY_PATH=/first", "LD_LIBRARY_PATH=/second"},
         "/g/bin:/first",
         "VK_LAYER_RENDERDOC_Capture"},
    };
    for (const auto& c : cases) {
        auto env = c.env;
        // Every case gets the same extra variables, to show what the plan sets, drops and passes
        // through.
        env.insert(env.end(),
                   {"HOME=/home/p", "ENABLE_VULKAN_RENDERDOC_CAPTURE=1", "NOEQUALS",
                    "REX_MNK_MODE=false", "WEIRD=a=b", "HUGE=" + std::string(200000, 'v')});
        const auto plan = make_launch_plan(exe, layout, env, Platform::posix);
        EXPECT_EQ(env_value(plan.env, "LD_LIBRARY_PATH"), c.ld);
        EXPECT_EQ(env_value(plan.env, "VK_LOADER_LAYERS_DISABLE"), c.vk);
        // The capture switch is dropped, REX_MNK_MODE is forced to "true", and the start key and
        // the user-data root under the layout's folder are set.
        EXPECT_EQ(env_value(plan.env, "ENABLE_VULKAN_RENDERDOC_CAPTURE"), "<absent>");
        EXPECT_EQ(env_value(plan.env, "REX_MNK_MODE"), "true");
        EXPECT_EQ(env_value(plan.env, "REX_KEYBIND_START"), "Return");
        EXPECT_EQ(env_value(plan.env, "REX_USER_DATA_ROOT"), "/g/RozozAzoro-Data/saves");
        // Passed through unchanged: ordinary values, values holding "=", and a 200000-character
        // value.
        EXPECT_EQ(env_value(plan.env, "HOME"), "/home/p");
        EXPECT_EQ(env_value(plan.env, "WEIRD"), "a=b");
        EXPECT_EQ(env_value(plan.env, "HUGE"), std::string(200000, 'v'));
        // The entry with no "=" appears exactly once.
        EXPECT_EQ(std::count(plan.env.begin(), plan.env.end(), "NOEQUALS"), 1);
    }
}

TEST(LaunchPlan, WindowsKeepsLibraryAndVulkanVariablesAndMatchesNamesIgnoringCase) {
    const auto layout = make_layout({"C:/g", "C:/g"});
    // On Windows the plan spawns a child and leaves the library and Vulkan variables alone. It
    // replaces "rex_mnk_mode" because names compare ignoring case, and keeps the drive entry
    // "=C:=C:\g" once.
    const auto plan = make_launch_plan("C:/g/rozozazoro.exe", layout,
                                       {"Path=C:\\Windows", "rex_mnk_mode=0", "LD_LIBRARY_PATH=/x",
                                        "ENABLE_VULKAN_RENDERDOC_CAPTURE=1", "=C:=C:\\g"},
                                       Platform::windows);
    EXPECT_EQ(plan.how, LaunchPlan::How::spawn);
    EXPECT_EQ(env_value(plan.env, "LD_LIBRARY_PATH"), "/x");
    EXPECT_EQ(env_value(plan.env, "ENABLE_VULKAN_RENDERDOC_CAPTURE"), "1");
    EXPECT_EQ(env_value(plan.env, "VK_LOADER_LAYERS_DISABLE"), "<absent>");
    EXPECT_EQ(env_value(plan.env, "rex_mnk_mode"), "<absent>");
    EXPECT_EQ(env_value(plan.env, "REX_MNK_MODE"), "true");
    EXPECT_EQ(std::count(plan.env.begin(), plan.env.end(), "=C:=C:\\g"), 1);
}

TEST(WindowsCommandLine, SplitsBackIntoTheSameArguments) {
    const struct {
        std::vector<std::string> argv;
        std::u16string line;
    } cases[] = {
        {{"C:\\Games\\rozozazoro.exe", "--game_data_root", "C:\\Games\\data"},
         u"\"C:\\Games\\rozozazoro.exe\" --game_data_root C:\\Games\\data"},
        {{"C:\\My Games\\r.exe", "a b", ""}, u"\"C:\\My Games\\r.exe\" \"a b\" \"\""},
        {{"C:\\x\\", "C:\\My Games\\", "C:\\trailing\\"},
         u"\"C:\\x\\\" \"C:\\My Games\\\\\" C:\\trailing\\"},
        {{"r.exe", "say \"hi\"", "back\\\"slash", "\\\\server\\share"},
         u"\"r.exe\" \"say \\\"hi\\\"\" \"back\\\\\\\"slash\" \\\\server\\share"},
        {{"r.exe", "tab\there", "\u00e9t\u00e9 \U0001F3AE"},
         u"\"r.exe\" \"tab\there\" \"\u00e9t\u00e9 \U0001F3AE\""},
    };
    for (const auto& c : cases) EXPECT_EQ(windows_command_line(c.argv), c.line);
}

TEST(WindowsEnvironmentBlock, SortedIgnoringCaseAndDoublyTerminated) {
    // An empty list still yields the two terminating NULs.
    EXPECT_EQ(windows_environment_block({}), std::u16string(u"\0\0", 2));
    // Sorting ignores case, so "A" comes before "b", and "=C:" sorts first. The expected length is
    // 8 + 4 + 4 + 4 characters for the entries with their NULs, plus the final NUL, giving 21.
    const auto block = windows_environment_block({"b=2", "A=1", "=C:=C:\\", "c=\u00e9"});
    EXPECT_EQ(block, std::u16string(u"=C:=C:\\\0A=1\0b=2\0c=\u00e9\0\0", 21));
}

}  // namespace
}  // namespace launcher
