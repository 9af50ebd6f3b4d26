#include "gui_fixture.h"

namespace gui_test {
namespace {

class WindowTest : public GuiTest {};

TEST_F(WindowTest, ColumnHoldsTheWidgetsInOrder) {
    start();
    EXPECT_EQ(tcl({"pack", "slaves", "."}), ".header .col");
    EXPECT_EQ(tcl({"pack", "slaves", ".col"}),
              ".col.caption .col.row .col.extract .col.progress .col.status .col.sep .col.play "
              ".col.autoplay .col.info .col.exe");
    EXPECT_EQ(tcl({".col.caption", "cget", "-text"}),
              "YOUR XBLA PACKAGE   \u2014   browse, or type/paste the full path");
    EXPECT_EQ(tcl({".col.autoplay", "cget", "-text"}),
              "  Skip this launcher next time (auto-play once extracted)");
    EXPECT_EQ(tcl({".col.info", "cget", "-text"}),
              "Game data, saves and config all live in the  RozozAzoro-Data/  folder\n"
              "next to this launcher \u2014 delete it to start fresh.");
    EXPECT_EQ(tcl({".col.play", "itemcget", door().play_btn().label_item(), "-text"}),
              "\u25B6  Play");
    EXPECT_EQ(tcl({".col.extract", "itemcget", door().extract_btn().label_item(), "-text"}),
              "Extract Game Data");
    EXPECT_EQ(tcl({".col.row.browse", "itemcget", door().browse_btn().label_item(), "-text"}),
              "Browse");
    EXPECT_EQ(tcl({"pack", "info", ".col"}),
              "-in . -anchor center -expand 1 -fill both -ipadx 0 -ipady 0 -padx 22 -pady {16 18} "
              "-side top");
    EXPECT_EQ(tcl({".col.extract", "cget", "-width"}), "536");
    EXPECT_EQ(tcl({".col.play", "cget", "-height"}), "52");
    EXPECT_EQ(tcl({".col.status", "cget", "-wraplength"}), "536");
    EXPECT_EQ(tcl({"wm", "title", "."}), "Quarn-Oskel PC Launcher");
    EXPECT_EQ(tcl({"font", "actual", tcl({".col.status", "cget", "-font"}), "-family"}),
              "DejaVu Sans");
}

TEST_F(WindowTest, FixedSizeAndNoIconMeansNoMessage) {
    start();  // no rozozazoro.png in the folder
    show();
    EXPECT_EQ(tcl({"wm", "resizable", "."}), "0 0");
    EXPECT_EQ(tcl({"winfo", "width", "."}), "580");
    EXPECT_EQ(tcl({"winfo", "height", "."}), "520");
    EXPECT_TRUE(dialogs().empty());
    EXPECT_EQ(tcl({"lsearch", "-exact", tcl({"image", "names"}), "::launcher_icon"}), "-1");
}

TEST_F(WindowTest, ABrokenIconIsIgnoredAndAGoodOneIsUsed) {
    touch(layout.ICON_PNG, "not a png");
    start();
    EXPECT_TRUE(dialogs().empty());
    EXPECT_EQ(tcl({"lsearch", "-exact", tcl({"image", "names"}), "::launcher_icon"}), "-1");
    app.reset();
    interp = std::make_unique<tk::Interp>(std::filesystem::path(), launcher::TCL_SYSTEM_ENCODING);
    fs::copy_file(fs::path(SOURCE_DIR) / "resources" / "rozozazoro.png", layout.ICON_PNG,
                  fs::copy_options::overwrite_existing);
    start();
    EXPECT_NE(tcl({"lsearch", "-exact", tcl({"image", "names"}), "::launcher_icon"}), "-1");
    EXPECT_EQ(tcl({"image", "width", "::launcher_icon"}), "128");
}

TEST_F(WindowTest, HeaderGradientRunsExactlyFromTopToBottomColour) {
    start();
    const auto ids = tcl({".header", "find", "withtag", "all"});
    std::istringstream in(ids);
    std::vector<std::string> lines;
    for (std::string id; in >> id;)
        if (tcl({".header", "type", id}) == "line") lines.push_back(id);
    ASSERT_EQ(lines.size(), 96u);
    EXPECT_EQ(tcl({".header", "coords", lines.front()}), "0.0 0.0 580.0 0.0");
    EXPECT_EQ(tcl({".header", "itemcget", lines.front(), "-fill"}), "#ffcf55");
    EXPECT_EQ(tcl({".header", "coords", lines.back()}), "0.0 95.0 580.0 95.0");
    EXPECT_EQ(tcl({".header", "itemcget", lines.back(), "-fill"}), "#eba62a");
    EXPECT_EQ(tcl({".header", "itemcget", lines[48], "-fill"}), "#f5bb3f");
}

TEST_F(WindowTest, LongStatusWrapsWithoutWideningTheWindow) {
    start();
    show();
    const auto one_line = std::stoi(tcl({"winfo", "reqheight", ".col.status"}));
    interp->set_var(launcher::LauncherApp::STATUS_TEXT,
                    "Extraction failed: " + std::string(40, 'w') + " " + std::string(300, 'x') +
                        " some more words to wrap across the column");
    tcl({"update"});
    EXPECT_GT(std::stoi(tcl({"winfo", "reqheight", ".col.status"})), 2 * one_line);
    EXPECT_LE(std::stoi(tcl({"winfo", "reqwidth", ".col.status"})), 536 + 4);
    EXPECT_EQ(tcl({"winfo", "width", "."}), "580");
}

TEST_F(WindowTest, FontsKeepTheirPixelSizeWhateverTheScreensDpi) {
    tcl({"tk", "scaling", "2.0"});  // as on a 144-dpi screen
    start();
    show();
    // Tk keeps it as the screen's size in whole millimetres, so it reads back a little off.
    EXPECT_NEAR(std::stod(tcl({"tk", "scaling"})), 96.0 / 72.0, 0.005);
    // A 10-point font is 13 pixels high on a 96-dpi screen.
    EXPECT_EQ(tcl({"font", "actual", tcl({door().path_entry(), "cget", "-font"}), "-size"}), "10");
    EXPECT_EQ(tcl({"winfo", "pixels", ".", "10p"}), "13");
    EXPECT_LE(std::stoi(tcl({"winfo", "reqwidth", ".col.caption"})), 536);
}

TEST(TkInterp, StartUpLeavesNothingToFailInAnotherInterpretersEventLoop) {
    // A failed process replacement takes "." down at once, then shows its dialog from a fresh
    // interpreter, whose event loop serves every interpreter of the thread.
    testing::internal::CaptureStderr();
    {
        tk::Interp first;
        first.call({"destroy", "."});
        tk::Interp fresh;
        fresh.call({"update"});
    }
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
}

TEST(CenterGeometry, RoundsOffsetsDown) {
    EXPECT_EQ(launcher::_center_geometry(1024, 768), "580x520+222+82");
    EXPECT_EQ(launcher::_center_geometry(499, 400), "580x520+-41+-40");
    EXPECT_EQ(launcher::_center_geometry(581, 521), "580x520+0+0");
}

}  // namespace
}  // namespace gui_test
