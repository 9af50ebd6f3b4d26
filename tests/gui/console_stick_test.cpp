// The console stick route through the real window: the player picks Data0000, the window says
// what it found there, and Extract takes the game's package off the stick.

#include "gui_fixture.h"
#include "launcher/core/internal/job.h"
#include "launcher/core/job.h"
#include "support/fatx_builder.h"
#include "support/stfs_builder.h"

namespace gui_test {
namespace {

class ConsoleStickTest : public GuiTest {};

TEST_F(ConsoleStickTest, DataFilePickedNamesTheGameAndExtractsIt) {
    const auto xex = test_support::sample_xex_bytes();
    touch(tmp.path() / "xex", std::string(xex.begin(), xex.end()));
    tested_digest = launcher::_hash_file(tmp.path() / "xex");
    test_support::FatxLayout stick{.medium = test_support::FatxMedium::stick};
    const auto game = test_support::build_package(test_support::sample_package_recipe());
    stick.files = {{"Content/E000000000000001/584109C2/000D0000/5A8B1C2D3E4F", game},
                   {"Content/E000000000000002/584109C2/000D0000/5A8B1C2D3E4F", game}};
    const auto image = test_support::write_fatx(tmp.path() / "USB", stick);
    const std::string data0000 = (image.source / "Data0000").string();
    make_exe();
    launcher::save_config(layout, {data0000, false});
    start();
    show();
    const std::string found =
        "Found \u201CSample Arcade Game\u201D on your console's USB stick. Click "
        "\u201CExtract Game Data\u201D once before playing.";
    wait_until([&] { return status() == found; }, "the stick's game to be named");
    EXPECT_TRUE(door().extract_btn().enabled());
    tcl({"event", "generate", door().extract_btn().path(), "<ButtonPress-1>", "-x", "5", "-y",
         "5"});
    wait_for_job();
    EXPECT_TRUE(dialogs().empty());
    EXPECT_EQ(status(), "\u2713  Game data extracted. Ready to play.");
    EXPECT_TRUE(door().play_btn().enabled());
    // The settings keep what the player gave.
    EXPECT_EQ(launcher::load_config(layout).package_path, data0000);
    EXPECT_NE(read(layout.EXTRACT_MARKER).find(" files extracted from 5A8B1C2D3E4F\n"),
              std::string::npos);
}

// The search runs beside the window: a refresh never waits for it, its answer is kept until the
// source changes, and a change is searched again.
TEST_F(ConsoleStickTest, AFolderIsSearchedWithoutHoldingTheWindow) {
    const auto folder = tmp.path() / "Copied";
    auto recipe = test_support::sample_package_recipe();
    const auto package = [&] {
        const auto bytes = test_support::build_package(recipe);
        return std::string(bytes.begin(), bytes.end());
    };
    touch(folder / "E000000000000001/584109C2/000D0000/5A8B1C2D3E4F", package());
    for (int i = 0; i < 500; ++i) touch(folder / "other" / ("file" + std::to_string(i)), "x");
    make_exe();
    start();
    show();
    interp->set_var(launcher::LauncherApp::PACKAGE_PATH, folder.string());
    const std::string plain =
        "Package selected. Click \u201CExtract Game Data\u201D once before playing.";
    door()._refresh_state();
    // The answer comes through the event loop, which has not run since.
    EXPECT_EQ(status(), plain);
    const std::string one =
        "Found \u201CSample Arcade Game\u201D in the folder. Click "
        "\u201CExtract Game Data\u201D once before playing.";
    wait_until([&] { return status() == one; }, "the folder's game to be named");
    door()._refresh_state();
    EXPECT_EQ(status(), one);

    recipe.display_name = "Another Arcade Game";
    touch(folder / "second", package());
    door()._refresh_state();
    EXPECT_EQ(status(), plain);
    wait_until(
        [&] {
            return status() ==
                   "Found 2 arcade games in the folder. Click \u201CExtract Game "
                   "Data\u201D to take the one this launcher plays.";
        },
        "the second game to be counted");
}

}  // namespace
}  // namespace gui_test
