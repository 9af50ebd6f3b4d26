#include "launcher/core/game.h"

#include <gtest/gtest.h>

#include <fstream>

#include "launcher/core/game_files.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedTempDir;

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// A launcher folder inside a checkout-like tree, so the build-output candidates have a home.
struct Tree {
    ScopedTempDir tmp;
    fs::path app = tmp.path() / "launcher";
    Layout layout = make_layout({app, app});
    fs::path build(const char* kind) const {
        return tmp.path() / "rozozazoro-recomp" / "out" / "build" /
               (std::string(BUILD_PLATFORM) + "-" + kind) / std::string(EXE_NAME);
    }
};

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
    fs::create_directories(t.layout.GAME_DIR / exe);  // a folder counts as found
    EXPECT_EQ(find_game_exe(t.layout), t.layout.GAME_DIR / exe);
    for (const auto& c : exe_candidates(t.layout)) {
        EXPECT_TRUE(c.is_absolute());
        EXPECT_EQ(c.string().find(".."), std::string::npos) << c;
    }
}

TEST(GameDataPresent, NeedsMarkerXexAndEveryRawFile) {
    Tree t;
    const auto& d = t.layout.GAME_DATA_DIR;
    auto complete = [&] {
        touch(t.layout.EXTRACT_MARKER);
        touch(d / "default.xex");
        for (auto name : launcher::RAWFILES_NAMES) touch(d / "RAWFiles" / std::string(name));
    };
    complete();
    EXPECT_TRUE(_game_data_present(t.layout));
    const std::vector<fs::path> each_required = [&] {
        std::vector<fs::path> v = {t.layout.EXTRACT_MARKER, d / "default.xex"};
        for (auto name : launcher::RAWFILES_NAMES) v.push_back(d / "RAWFiles" / std::string(name));
        return v;
    }();
    for (const auto& gone : each_required) {
        fs::remove(gone);
        EXPECT_FALSE(_game_data_present(t.layout)) << gone;
        if (gone != t.layout.EXTRACT_MARKER) {
            fs::create_directories(gone);  // a folder is not a regular file
            EXPECT_FALSE(_game_data_present(t.layout)) << gone;
            fs::remove(gone);
        }
        complete();
    }
    // The top-level copy of a required file does not stand in for the RAWFiles one.
    fs::remove(d / "RAWFiles" / "PanelMeta.xml");
    touch(d / "PanelMeta.xml");
    EXPECT_FALSE(_game_data_present(t.layout));
}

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
    const auto plan = make_launch_plan("/games/launcher/RozozAzoro-Data/game/../game/rozozazoro",
                                       layout, {}, Platform::posix);
    EXPECT_EQ(plan.how, LaunchPlan::How::replace);
    EXPECT_EQ(plan.exe, "/games/launcher/RozozAzoro-Data/game/rozozazoro");
    EXPECT_EQ(plan.working_dir, "/games/launcher/RozozAzoro-Data/game");
    EXPECT_EQ(plan.argv, (std::vector<std::string>{
                             "/games/launcher/RozozAzoro-Data/game/rozozazoro", "--game_data_root",
                             "/games/launcher/RozozAzoro-Data/game_data"}));
}

TEST(LaunchPlan, EnvironmentRules) {
    const auto layout = make_layout({"/g", "/g"});
    const std::string exe = "/g/bin/rozozazoro";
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
        env.insert(env.end(),
                   {"HOME=/home/p", "ENABLE_VULKAN_RENDERDOC_CAPTURE=1", "NOEQUALS",
                    "REX_MNK_MODE=false", "WEIRD=a=b", "HUGE=" + std::string(200000, 'v')});
        const auto plan = make_launch_plan(exe, layout, env, Platform::posix);
        EXPECT_EQ(env_value(plan.env, "LD_LIBRARY_PATH"), c.ld);
        EXPECT_EQ(env_value(plan.env, "VK_LOADER_LAYERS_DISABLE"), c.vk);
        EXPECT_EQ(env_value(plan.env, "ENABLE_VULKAN_RENDERDOC_CAPTURE"), "<absent>");
        EXPECT_EQ(env_value(plan.env, "REX_MNK_MODE"), "true");
        EXPECT_EQ(env_value(plan.env, "REX_KEYBIND_START"), "Return");
        EXPECT_EQ(env_value(plan.env, "REX_USER_DATA_ROOT"), "/g/RozozAzoro-Data/saves");
        EXPECT_EQ(env_value(plan.env, "HOME"), "/home/p");
        EXPECT_EQ(env_value(plan.env, "WEIRD"), "a=b");
        EXPECT_EQ(env_value(plan.env, "HUGE"), std::string(200000, 'v'));
        EXPECT_EQ(std::count(plan.env.begin(), plan.env.end(), "NOEQUALS"), 1);
    }
}

TEST(LaunchPlan, WindowsKeepsLibraryAndVulkanVariablesAndMatchesNamesIgnoringCase) {
    const auto layout = make_layout({"C:/g", "C:/g"});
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
    EXPECT_EQ(windows_environment_block({}), std::u16string(u"\0\0", 2));
    const auto block = windows_environment_block({"b=2", "A=1", "=C:=C:\\", "c=\u00e9"});
    EXPECT_EQ(block, std::u16string(u"=C:=C:\\\0A=1\0b=2\0c=\u00e9\0\0", 21));
}

}  // namespace
}  // namespace launcher
