// The window program answers colour requests of a true-colour screen itself: every answer must be
// the display's own, and what it does not answer must reach the display.
#include <gtest/gtest.h>

// After GoogleTest: the X library's headers define Bool.
#include <X11/Xlib.h>
#include <dlfcn.h>

#include <random>
#include <vector>

namespace {

using AllocFn = Status (*)(Display*, Colormap, XColor*);
using QueryFn = int (*)(Display*, Colormap, XColor*, int);

// Counts X errors raised while the fixture's handler is installed; SetUp resets it for each test.
int x_errors = 0;
int count_error(Display*, XErrorEvent*) {
    ++x_errors;
    return 0;
}

class ColourAnswers : public ::testing::Test {
  protected:
    // Skips unless a display is reachable whose default visual is 24-bit TrueColor, the only case
    // these answers cover.
    void SetUp() override {
        display = XOpenDisplay(nullptr);
        if (!display) GTEST_SKIP() << "no display";
        const int s = DefaultScreen(display);
        const Visual* v = DefaultVisual(display, s);
        if (v->c_class != TrueColor || DefaultDepth(display, s) != 24)
            GTEST_SKIP() << "not a 24-bit true-colour screen";
        colormap = DefaultColormap(display, s);
        previous_handler = XSetErrorHandler(count_error);
        x_errors = 0;
    }
    void TearDown() override {
        if (!display) return;
        XSetErrorHandler(previous_handler);
        XCloseDisplay(display);
    }
    // What the display itself says, past the window program's answers.
    XColor display_alloc(Colormap map, XColor c) {
        // RTLD_NEXT finds the XAllocColor that comes after this program's own in lookup order.
        // This bypasses the window program's answers and makes the display do the allocation.
        static const auto real = reinterpret_cast<AllocFn>(dlsym(RTLD_NEXT, "XAllocColor"));
        EXPECT_TRUE(real(display, map, &c));
        return c;
    }
    XColor display_query(Colormap map, unsigned long pixel) {
        // Asks the display directly, past any answer the window program would give.
        static const auto real = reinterpret_cast<QueryFn>(dlsym(RTLD_NEXT, "XQueryColors"));
        XColor c{};
        c.pixel = pixel;
        EXPECT_TRUE(real(display, map, &c, 1));
        return c;
    }
    Display* display = nullptr;
    Colormap colormap = 0;
    XErrorHandler previous_handler = nullptr;
};

XColor rgb(unsigned short r, unsigned short g, unsigned short b) {
    XColor c{};
    c.red = r;
    c.green = g;
    c.blue = b;
    c.flags = DoRed | DoGreen | DoBlue;
    return c;
}

TEST_F(ColourAnswers, AreTheDisplaysOwnAndSendNothing) {
    std::vector<XColor> colours;
    // Every level of each channel, exactly and with low bits that would round up.
    for (unsigned v = 0; v < 256; ++v)
        for (unsigned low : {0u, 0x7fu, 0x80u, 0xffu}) {
            const auto c = static_cast<unsigned short>(v << 8 | low);
            colours.push_back(rgb(c, 0, 0));
            colours.push_back(rgb(0, c, 0));
            colours.push_back(rgb(0, 0, c));
        }
    // A fixed seed keeps the 300 random colours the same on every run.
    std::mt19937 random(7);
    for (int i = 0; i < 300; ++i)
        colours.push_back(rgb(random() & 0xffff, random() & 0xffff, random() & 0xffff));
    // The first colour is asked for again in the loop, which then must send nothing.
    XColor first = colours.front();
    ASSERT_TRUE(XAllocColor(display, colormap, &first));  // the first asks the display once
    for (const XColor& c : colours) {
        XColor answer = c;
        // An unchanged NextRequest after the allocate, query and free calls means none of them
        // sent a request.
        const unsigned long before = NextRequest(display);
        ASSERT_TRUE(XAllocColor(display, colormap, &answer));
        XColor back{};
        back.pixel = answer.pixel;
        ASSERT_TRUE(XQueryColor(display, colormap, &back));
        XFreeColors(display, colormap, &answer.pixel, 1, 0);
        EXPECT_EQ(NextRequest(display), before) << "a request for " << c.red << "," << c.green;
        // Each answer must match, field for field, what the display itself gives for the same
        // colour.
        const XColor own = display_alloc(colormap, c);
        EXPECT_EQ(answer.pixel, own.pixel);
        EXPECT_EQ(answer.red, own.red);
        EXPECT_EQ(answer.green, own.green);
        EXPECT_EQ(answer.blue, own.blue);
        const XColor own_back = display_query(colormap, own.pixel);
        EXPECT_EQ(back.red, own_back.red);
        EXPECT_EQ(back.green, own_back.green);
        EXPECT_EQ(back.blue, own_back.blue);
    }
    XSync(display, False);
    EXPECT_EQ(x_errors, 0);
}

TEST_F(ColourAnswers, LeaveOtherMapsAndForeignPixelsToTheDisplay) {
    XColor c = rgb(0x1234, 0x5678, 0x9abc);
    ASSERT_TRUE(XAllocColor(display, colormap, &c));
    // A colour map of its own: the display answers, and frees.
    const Colormap own = XCreateColormap(display, DefaultRootWindow(display),
                                         DefaultVisual(display, DefaultScreen(display)), AllocNone);
    unsigned long before = NextRequest(display);
    XColor other = rgb(0x1234, 0x5678, 0x9abc);
    ASSERT_TRUE(XAllocColor(display, own, &other));
    EXPECT_GT(NextRequest(display), before);
    before = NextRequest(display);
    XFreeColors(display, own, &other.pixel, 1, 0);
    EXPECT_GT(NextRequest(display), before);
    XFreeColormap(display, own);
    // A pixel the visual does not have: the display's error, as without the answers.
    XColor foreign{};
    // A 24-bit visual's pixels go up to 0xFFFFFF, so 0x1000000 is one past the last. Exactly one X
    // error must come back from the display.
    foreign.pixel = 0x1000000;
    XQueryColor(display, colormap, &foreign);
    XSync(display, False);
    EXPECT_EQ(x_errors, 1);
}

TEST_F(ColourAnswers, AReopenedDisplayIsAskedAgain) {
    XColor c = rgb(0x1000, 0x2000, 0x3000);
    ASSERT_TRUE(XAllocColor(display, colormap, &c));
    // Answers must not carry over to a new connection; its first allocation has to send a request
    // again.
    XCloseDisplay(display);
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    colormap = DefaultColormap(display, DefaultScreen(display));
    const unsigned long before = NextRequest(display);
    ASSERT_TRUE(XAllocColor(display, colormap, &c));
    EXPECT_GT(NextRequest(display), before);
}

}  // namespace
