/*
 * Checks the canvas-drawn RoundedButton and ProgressBar: hover, press and disabled looks, bar
 * width clamping, and insets that follow the scale. WidgetTest builds one of each in SetUp, packs
 * and shows them, and in TearDown destroys the Tk widgets before releasing the objects. Its
 * helpers read canvas item options. The last test checks the twelve points that _round_rect_points
 * lays out for a rounded rectangle.
 */
#include "launcher/app/widgets.h"

#include "gui_fixture.h"
#include "launcher/app/internal/widgets.h"

namespace gui_test {
namespace {

using launcher::ui::ProgressBar;
using launcher::ui::RoundedButton;

class WidgetTest : public GuiTest {
  protected:
    // Counts calls of the button's command, so a test can tell whether a press ran it.
    int presses = 0;
    std::unique_ptr<RoundedButton> button;
    std::unique_ptr<ProgressBar> bar;

    void SetUp() override {
        GuiTest::SetUp();
        button = std::make_unique<RoundedButton>(
            *interp, ".b", "Go", [this] { ++presses; }, 200, 40,
            RoundedButton::Look{"#111111", "#222222", "#333333"});
        bar = std::make_unique<ProgressBar>(*interp, ".p", 536, 8);
        tcl({"pack", ".b", ".p"});
        show();
    }
    void TearDown() override {
        tcl({"destroy", ".b", ".p"});
        button.reset();
        bar.reset();
        GuiTest::TearDown();
    }
    std::string fill() { return item(*button, button->outline_item(), "-fill"); }
    void event(const char* e) {
        tcl({"event", "generate", ".b", e, "-x", "10", "-y", "10"});
        tcl({"update"});
    }
    // coords returns space-separated numbers; a rounded bar has twelve points, so 24 numbers.
    std::vector<double> fill_coords() {
        std::vector<double> v;
        std::istringstream in(tcl({".p", "coords", bar->fill_item()}));
        for (double d; in >> d;) v.push_back(d);
        return v;
    }
    std::string fill_state() { return tcl({".p", "itemcget", bar->fill_item(), "-state"}); }
};

TEST_F(WidgetTest, RoundedButtonHoverPressAndDisable) {
    EXPECT_EQ(tcl({".b", "cget", "-cursor"}), "hand2");
    EXPECT_EQ(tcl({".b", "itemcget", button->outline_item(), "-smooth"}), "true");
    // The label sits at the centre of the 200 by 40 button.
    EXPECT_EQ(tcl({".b", "coords", button->label_item()}), "100.0 20.0");
    event("<Enter>");
    EXPECT_EQ(fill(), "#222222");
    event("<Leave>");
    EXPECT_EQ(fill(), "#111111");
    event("<ButtonPress-1>");
    EXPECT_EQ(presses, 1);

    button->set_enabled(false);
    // Disabled colours are fixed and not taken from Look; hover and press must leave them
    // unchanged.
    EXPECT_EQ(fill(), "#463b30");
    EXPECT_EQ(item(*button, button->label_item(), "-fill"), "#8a7e70");
    EXPECT_EQ(tcl({".b", "cget", "-cursor"}), "arrow");
    event("<Enter>");
    EXPECT_EQ(fill(), "#463b30");
    event("<ButtonPress-1>");
    EXPECT_EQ(presses, 1);
    event("<Leave>");
    EXPECT_EQ(fill(), "#463b30");

    event("<Enter>");
    // Enabling while the pointer is over the button shows the normal fill, not the hover fill.
    button->set_enabled(true);  // under the pointer: the normal fill until it leaves and enters
    EXPECT_EQ(fill(), "#111111");
    EXPECT_EQ(item(*button, button->label_item(), "-fill"), "#333333");
    EXPECT_EQ(tcl({".b", "cget", "-cursor"}), "hand2");
    event("<ButtonRelease-1>");
    EXPECT_EQ(presses, 1);  // the command runs on the press only
}

TEST_F(WidgetTest, ProgressBarClampsAndNeverDrawsNarrowerThanHigh) {
    EXPECT_EQ(fill_state(), "hidden");
    const struct {
        double pct;
        bool shown;
        double width;
    } cases[] = {{150, true, 536}, {-5, false, 0},   {0.5, true, 8},
                 {0, false, 0},    {100, true, 536}, {50, true, 268}};
    for (const auto& c : cases) {
        bar->set(c.pct);
        EXPECT_EQ(fill_state(), c.shown ? "normal" : "hidden") << c.pct;
        if (!c.shown) continue;
        const auto pts = fill_coords();
        ASSERT_EQ(pts.size(), 24u);
        EXPECT_DOUBLE_EQ(*std::max_element(pts.begin(), pts.end() - 0), std::max(c.width, 8.0))
            << c.pct;
        EXPECT_DOUBLE_EQ(pts[2], c.width - 4) << c.pct;  // point 2 is (x2 - r, y1)
    }
}

TEST_F(WidgetTest, RoundedButtonInsetAndFocusRingFollowTheScale) {
    for (const double scale : {1.0, 1.5, 2.0}) {
        // With radius 14 * scale, the outline's first x is an inset of 2 * scale plus that radius,
        // and the focus ring's is 6 * scale plus 10 * scale; the ring's line width is 1.5 * scale.
        RoundedButton b(*interp, ".scaled", "Go", {}, 300, 80,
                        RoundedButton::Look{"#111111", "#222222", "#333333",
                                            launcher::ui::font(11, true), 14 * scale, scale});
        std::istringstream outline(tcl({".scaled", "coords", b.outline_item()}));
        std::istringstream ring(tcl({".scaled", "coords", b.focus_item()}));
        double x = 0, ring_x = 0;
        outline >> x;
        ring >> ring_x;
        EXPECT_DOUBLE_EQ(x, 2 * scale + 14 * scale) << scale;  // point 1 is (x1 + r, y1)
        EXPECT_DOUBLE_EQ(ring_x, 6 * scale + 10 * scale) << scale;
        EXPECT_DOUBLE_EQ(std::stod(tcl({".scaled", "itemcget", b.focus_item(), "-width"})),
                         1.5 * scale)
            << scale;
        tcl({"destroy", ".scaled"});
    }
}

TEST(RoundRectPoints, TwelvePointsInOrder) {
    // The points run clockwise from the top edge: each corner appears once, with points r away
    // along both edges. For x1 = 2 and r = 14 the first x is 16; for x2 = 50 the next is 36.
    const auto p = launcher::ui::_round_rect_points(2, 3, 50, 40, 14);
    const std::array<double, 24> expected = {16, 3,  36, 3,  50, 3,  50, 17, 50, 26, 50, 40,
                                             36, 40, 16, 40, 2,  40, 2,  26, 2,  17, 2,  3};
    EXPECT_EQ(p, expected);
}

}  // namespace
}  // namespace gui_test
