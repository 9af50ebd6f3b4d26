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
    EXPECT_EQ(status(),
              "Found \u201CSample Arcade Game\u201D on your console's USB stick. Click "
              "\u201CExtract Game Data\u201D once before playing.");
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

}  // namespace
}  // namespace gui_test
