#include "launcher/app/internal/window.h"

#include "files/files.h"
#include "gui_fixture.h"
#include "launcher/app/internal/widgets.h"

namespace gui_test {
namespace {

class WindowTest : public GuiTest {
  protected:
    std::vector<int> numbers(const std::string& text) {
        std::vector<int> out;
        std::istringstream in(text);
        for (double d; in >> d;) out.push_back(static_cast<int>(d));
        return out;
    }
    std::string size_of(const std::string& window) {
        return tcl({"winfo", "width", window}) + "x" + tcl({"winfo", "height", window});
    }

    // Each widget that asks for more room than it was given, and each canvas text that leaves
    // its canvas or overlaps another text, in words.
    std::vector<std::string> clipped(const std::string& window = ".") {
        std::vector<std::string> out;
        for (const auto& w : numbers_or_names(tcl({"winfo", "children", window}))) {
            const int width = std::stoi(tcl({"winfo", "width", w})),
                      height = std::stoi(tcl({"winfo", "height", w}));
            const int req_w = std::stoi(tcl({"winfo", "reqwidth", w})),
                      req_h = std::stoi(tcl({"winfo", "reqheight", w}));
            if (req_w > width || req_h > height)
                out.push_back(w + " asks for " + std::to_string(req_w) + "x" +
                              std::to_string(req_h) + " in " + std::to_string(width) + "x" +
                              std::to_string(height));
            if (tcl({"winfo", "class", w}) == "Canvas") {
                std::vector<std::pair<std::string, std::vector<int>>> texts;
                for (const auto& id : numbers_or_names(tcl({w, "find", "all"}))) {
                    if (tcl({w, "type", id}) != "text" ||
                        tcl({w, "itemcget", id, "-state"}) == "hidden")
                        continue;
                    const auto box = numbers(tcl({w, "bbox", id}));
                    const auto text = tcl({w, "itemcget", id, "-text"});
                    if (box[0] < 0 || box[1] < 0 || box[2] > width || box[3] > height)
                        out.push_back(w + ": \"" + text + "\" leaves the canvas");
                    for (const auto& [other, b] : texts)
                        if (box[0] < b[2] && b[0] < box[2] && box[1] < b[3] && b[1] < box[3])
                            out.push_back(w + ": \"" + text + "\" overlaps \"" + other + "\"");
                    texts.emplace_back(text, box);
                }
            }
            for (auto& inner : clipped(w)) out.push_back(std::move(inner));
        }
        return out;
    }
    static std::vector<std::string> numbers_or_names(const std::string& list) {
        std::vector<std::string> out;
        std::istringstream in(list);
        for (std::string word; in >> word;) out.push_back(word);
        return out;
    }
    // A status of many lines, words and then a word of narrow letters that Tk breaks anywhere,
    // filling its lines to within a letter of the edge.
    void show_long_texts() {
        std::string text = "Extraction failed:";
        for (int i = 0; i < 6; ++i) text += " WWW" + std::string(i % 5, 'l') + " m";
        text += " " + std::string(250, 'i');
        interp->set_var(launcher::LauncherApp::STATUS_TEXT, text);
        tcl({"update"});
    }
};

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
    // The column less the label's own border and padding.
    EXPECT_EQ(tcl({".col.status", "cget", "-wraplength"}), "532");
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
    EXPECT_EQ(tcl({"image", "width", "::launcher_icon"}), "256");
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
    EXPECT_LE(std::stoi(tcl({"winfo", "reqwidth", ".col.status"})), 536);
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

// scripts' dpi test runs this one under each desktop setting, with the size expected there.
TEST_F(WindowTest, NothingIsClippedAtTheDesktopsScale) {
    // Copied at once: Tcl rewrites the environment as it starts.
    const char* given = std::getenv("QUARN_TEST_WINDOW_SIZE");
    const std::string expected = given ? given : "";
    start();  // no executable: its warning takes two lines
    show();
    show_long_texts();
    EXPECT_EQ(size_of("."), expected.empty() ? "580x520" : expected);
    const auto& scale = app->scale();
    EXPECT_EQ(size_of(".header"),
              std::to_string(scale.px(580)) + "x" + std::to_string(scale.px(96)));
    EXPECT_EQ(clipped(), std::vector<std::string>());
    // The pictures for the README are taken of this state.
    make_exe();
    door()._refresh_state();
    tcl({"update"});
    EXPECT_EQ(clipped(), std::vector<std::string>());
}

TEST_F(WindowTest, ANewScaleRedrawsTheWindowKeepingWhatItShows) {
    touch(tmp.path() / "game.pkg");
    start();
    show();
    interp->set_var(launcher::LauncherApp::PACKAGE_PATH,
                    files::path_to_utf8(tmp.path() / "game.pkg"));
    door()._commit_path();
    door().progress().set(40);
    interp->set_var(launcher::LauncherApp::STATUS_TEXT, "Extracting 3/9: assets.cmp (40%)");
    door().play_btn().set_enabled(false);
    tcl({"focus", door().extract_btn().path()});
    const auto exe_text = tcl({door().exe_status(), "cget", "-text"});
    // Another monitor at 200 %, where Tk's fonts get nothing of it on their own.
    door()._rescale({2, 2}, 10, 20);
    show();
    EXPECT_EQ(size_of("."), "1160x1040");
    EXPECT_EQ(tcl({".col.extract", "cget", "-width"}), "1072");
    EXPECT_EQ(tcl({"font", "actual", tcl({".col.status", "cget", "-font"}), "-size"}), "18");
    EXPECT_TRUE(door().extract_btn().enabled());
    EXPECT_FALSE(door().play_btn().enabled());
    EXPECT_EQ(door().progress().value(), 40);
    EXPECT_EQ(tcl({".col.progress", "itemcget", door().progress().fill_item(), "-state"}),
              "normal");
    EXPECT_EQ(status(), "Extracting 3/9: assets.cmp (40%)");
    EXPECT_EQ(tcl({door().exe_status(), "cget", "-text"}), exe_text);
    EXPECT_EQ(tcl({"focus"}), door().extract_btn().path());
    EXPECT_EQ(clipped(), std::vector<std::string>());
    // The new widgets work: the button runs its action.
    tcl({"event", "generate", ".col.row.browse", "<ButtonPress-1>", "-x", "5", "-y", "5"});
    EXPECT_EQ(std::stoi(tcl({"llength", interp->get_var("test_browse")})), 1);
}

// Tk draws its tick box at one size; above 1 the box is drawn at the scale instead.
TEST_F(WindowTest, TheTickBoxIsTheScaleTimesItsSizeAt96Dpi) {
    start();
    show();
    const std::string check = door().autoplay_check();
    const auto pixel = [&](const std::string& image, int x, int y) {
        if (tcl({image, "transparency", "get", std::to_string(x), std::to_string(y)}) == "1")
            return std::string("none");
        return tcl({image, "get", std::to_string(x), std::to_string(y)});
    };
    // factor, the box's side, the space before the text, the frame's width and where the box
    // starts
    const struct {
        double factor;
        int box, space, frame, x0;
    } cases[] = {{1.25, 14, 25, 1, 6},
                 {1.5, 17, 30, 2, 8},
                 {800.0 / 520, 17, 31, 2, 8},
                 {2, 22, 40, 2, 10},
                 {3, 33, 60, 3, 15}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.factor);
        door()._rescale({c.factor, 1}, 0, 0);
        tcl({"update"});
        const auto off = tcl({check, "cget", "-image"}), on = tcl({check, "cget", "-selectimage"});
        ASSERT_NE(off, "");
        for (const auto& image : {off, on}) {
            EXPECT_EQ(tcl({"image", "width", image}), std::to_string(c.space));
            EXPECT_EQ(tcl({"image", "height", image}), std::to_string(c.box));
            // Nothing outside the box: the checkbox's own background shows there.
            EXPECT_EQ(pixel(image, c.x0 - 1, c.box / 2), "none");
            EXPECT_EQ(pixel(image, c.x0 + c.box, c.box / 2), "none");
            // The frame as Tk draws it on this background, and the inside.
            EXPECT_EQ(pixel(image, c.x0, 0), "91 85 82");
            EXPECT_EQ(pixel(image, c.x0 + c.frame - 1, c.box - c.frame - 1), "91 85 82");
            EXPECT_EQ(pixel(image, c.x0 + c.box - 1, 0), "146 142 140");
            EXPECT_EQ(pixel(image, c.x0, c.box - 1), "146 142 140");
            EXPECT_EQ(pixel(image, c.x0 + c.frame, c.frame), "58 47 38");
        }
        // The tick's lowest point, a third of the way across, in the text's colour.
        const int tick_x = c.x0 + c.frame + (c.box - 2 * c.frame) * 7 / 18,
                  tick_y = c.frame + (c.box - 2 * c.frame) * 15 / 18;
        EXPECT_EQ(pixel(on, tick_x, tick_y), "243 231 212");
        EXPECT_EQ(pixel(off, tick_x, tick_y), "58 47 38");
        // Ticked or not, the widget itself looks the same: only the image changes.
        EXPECT_EQ(tcl({check, "cget", "-indicatoron"}), "0");
        EXPECT_EQ(tcl({check, "cget", "-selectcolor"}), "#241d18");
        EXPECT_EQ(tcl({check, "cget", "-compound"}), "left");
        EXPECT_LE(std::stoi(tcl({"winfo", "reqheight", check})),
                  std::stoi(tcl({"winfo", "height", check})));
    }
    // Back at 1, Tk's own box.
    door()._rescale({1, 1}, 0, 0);
    EXPECT_EQ(tcl({check, "cget", "-image"}), "");
    EXPECT_EQ(tcl({check, "cget", "-indicatoron"}), "1");
    EXPECT_EQ(tcl({check, "cget", "-selectcolor"}), "#3a2f26");
}

TEST(BorderShadows, AsTkDrawsThemOnEachKindOfBackground) {
    // Read off Tk's own tick boxes on these backgrounds.
    const struct {
        std::array<long, 3> bg;
        const char *dark, *light;
    } cases[] = {
        {{0x2424, 0x1d1d, 0x1818}, "#5b5552", "#928e8c"},  // the window's: too dark to darken
        {{0, 0, 0}, "#3f3f3f", "#7f7f7f"},
        {{0x8080, 0x8080, 0x8080}, "#4d4d4d", "#c0c0c0"},
        {{0xffff, 0xffff, 0xffff}, "#999999", "#e6e6e6"},  // too light to lighten
    };
    for (const auto& c : cases) {
        const auto [dark, light] = launcher::ui::_border_shadows(c.bg);
        EXPECT_EQ(dark, c.dark) << c.dark;
        EXPECT_EQ(light, c.light) << c.light;
    }
}

TEST(ChooseScale, FollowsTheDesktopAndFitsTheRoom) {
    const struct {
        const char* xft_dpi;
        const char* gdk_scale;
        double monitor_dpi;
        int room_w, room_h;
        double factor, fonts;
    } cases[] = {
        {"", "", 0, 0, 0, 1, 1},              // nothing said
        {"96", "", 0, 1920, 1080, 1, 1},      // exactly 1 at 96 dpi
        {"120", "", 0, 1920, 1080, 1.25, 1},  // Xft scales the fonts itself
        {"144", "2", 0, 1920, 1080, 1.5, 1},  // Xft.dpi comes first
        {"192", "", 0, 3840, 2160, 2, 1},     // a 4K screen at 200 %
        {"", "2", 0, 3840, 2160, 2, 2},       // GDK_SCALE alone: the fonts too
        {"", "1.5", 0, 0, 0, 1, 1},           // not a whole number: GTK ignores it too
        {"abc", "x", 0, 0, 0, 1, 1},          // nonsense
        {"0", "-2", 0, 0, 0, 1, 1},           // nothing positive
        {"72", "", 0, 0, 0, 1, 96.0 / 72.0},  // never smaller: fonts back to 96 dpi
        {"192", "", 0, 1280, 800, 800.0 / 520, 800.0 / 520 / 2},  // the room is too short
        {"288", "", 0, 500, 400, 1, 1.0 / 3},                     // nothing fits: never below 1
        {"", "", 144, 1920, 1040, 1.5, 1.5},  // Windows: Tk's fonts get nothing on their own
        {"", "", 120, 0, 0, 1.25, 1.25},
    };
    for (const auto& c : cases) {
        tk::DesktopFacts facts;
        facts.xft_dpi = c.xft_dpi;
        facts.gdk_scale = c.gdk_scale;
        facts.monitor_dpi = c.monitor_dpi;
        facts.room_width = c.room_w;
        facts.room_height = c.room_h;
        const auto s = launcher::ui::choose_scale(facts, 580, 520);
        EXPECT_DOUBLE_EQ(s.factor, c.factor) << c.xft_dpi << " " << c.gdk_scale << " " << c.room_h;
        EXPECT_DOUBLE_EQ(s.fonts, c.fonts) << c.xft_dpi << " " << c.gdk_scale << " " << c.room_h;
    }
}

TEST_F(WindowTest, FontsInPointsWhereTheToolkitScalesThemElseInWholePixels) {
    using launcher::ui::Scale;
    EXPECT_EQ(Scale{}.font(10, true), "{DejaVu Sans} 10 bold");
    EXPECT_EQ((Scale{1.5, 1}.font(9)), "{DejaVu Sans} 9");
    EXPECT_EQ((Scale{2, 2}.font(9)), "{DejaVu Sans} -24");
    EXPECT_EQ((Scale{1.25, 1.25}.font(10)), "{DejaVu Sans} -17");  // 16.7 px
    EXPECT_EQ((Scale{1.25, 1}.px(22)), 28);                        // 27.5 rounds up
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
    EXPECT_EQ(launcher::_center_geometry(1920, 1080, 870, 780), "870x780+525+100");
    EXPECT_EQ(launcher::_center_geometry(499, 400), "580x520+-41+-40");
    EXPECT_EQ(launcher::_center_geometry(581, 521), "580x520+0+0");
}

}  // namespace
}  // namespace gui_test
