#include "launcher/tk/tk.h"

#include <algorithm>

#include "gui_fixture.h"

namespace gui_test {
namespace {

TEST(BreakLongWords, BreaksOnlyWordsTooWideAndOnlyAfterSeparators) {
    const auto chars = [](std::string_view w) { return static_cast<int>(w.size()); };
    const struct {
        const char* text;
        int width;
        const char* expected;
    } cases[] = {
        {"Read-only file system: /a/b", 40, "Read-only file system: /a/b"},
        {"x: /home/player/Games/launcher/data", 16, "x: /home/player/\nGames/launcher/\ndata"},
        {"C:\\Users\\Player\\Games\\x.exe", 10, "C:\\Users\\\nPlayer\\\nGames\\\nx.exe"},
        {"/averyveryverylongname/b", 8, "/\naveryveryverylongname/\nb"},
        {"one\n/aaaa/bbbb/cccc two", 10, "one\n/aaaa/\nbbbb/cccc two"},
        {"nopathseparatorshere", 5, "nopathseparatorshere"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tk::break_long_words(c.text, c.width, chars), c.expected) << c.text;
}

TEST(FitLines, ShortensThePathsMiddleThenTheEnd) {
    const auto chars = [](std::string_view w) { return static_cast<int>(w.size()); };
    const auto lines = [](const std::string& t) {
        return 1 + std::count(t.begin(), t.end(), '\n');
    };
    // Fits: as it was.
    EXPECT_EQ(tk::fit_lines("Ready to play.", 20, 1, chars), "Ready to play.");
    // A path too long for two lines keeps its start and its name.
    const std::string path =
        "/home/p/" + std::string(60, 'x') + "/" + std::string(60, 'y') + "/\u00e9t\u00e9/game.pkg";
    const auto fitted = tk::fit_lines("No file at " + path + " here.", 40, 2, chars);
    EXPECT_LE(lines(fitted), 2) << fitted;
    EXPECT_TRUE(fitted.starts_with("No file at /home/p/")) << fitted;
    EXPECT_TRUE(fitted.ends_with("game.pkg here.")) << fitted;
    EXPECT_NE(fitted.find("\u2026"), std::string::npos) << fitted;
    // No path to shorten: the end goes, at a whole character.
    const std::string words = "caf\u00e9 " + std::string(200, 'w');
    const auto cut = tk::fit_lines(words, 30, 2, chars);
    EXPECT_TRUE(cut.ends_with("\u2026")) << cut;
    EXPECT_TRUE(cut.starts_with("caf\u00e9")) << cut;
    for (int width : {10, 25, 33})
        for (int max_lines : {1, 2, 3}) {
            const auto t =
                tk::fit_lines("Not extracted: " + path + " and " + words, width, max_lines, chars);
            // Every byte sequence still whole: no line starts inside a character.
            for (std::size_t i = 0; i < t.size(); ++i) {
                if (t[i] == '\n' && i + 1 < t.size()) {
                    EXPECT_NE(static_cast<unsigned char>(t[i + 1]) & 0xC0, 0x80) << t;
                }
            }
        }
}

// In Tk's own box every line of a long path fits its wrap length, so Tk cuts no name.
TEST_F(GuiTest, AMessageBoxWrapsALongPathBetweenItsFolders) {
    const std::string path =
        "/home/player/Games/quarn-oskel-launcher-linux-x86_64/RozozAzoro-Data/game/rozozazoro";
    const std::string message =
        "Could not set up the game files next to the launcher:\nRead-only file system: " + path;
    tk::message_box(*interp, "warning", "Setup", message);
    const auto record = interp->call({"lindex", interp->get_var("test_dialogs"), "0"});
    const auto shown = interp->call({"dict", "get", record, "-message"});
    std::string joined;
    for (char ch : shown)
        if (ch != '\n') joined += ch;
    std::string original;
    for (char ch : message)
        if (ch != '\n') original += ch;
    EXPECT_EQ(joined, original);
    EXPECT_GT(std::count(shown.begin(), shown.end(), '\n'), 1) << shown;
    const int width = std::stoi(interp->call({"winfo", "pixels", ".", "5i"}));
    // What Tk's box will take for its text's wrap length.
    interp->call({"toplevel", ".box", "-class", "Dialog"});
    interp->call({"ttk::label", ".box.msg"});
    EXPECT_EQ(interp->call({"option", "get", ".box.msg", "wrapLength", "WrapLength"}),
              std::to_string(width));
    interp->call({"destroy", ".box"});
    std::size_t start = 0;
    while (start <= shown.size()) {
        const auto end = std::min(shown.find('\n', start), shown.size());
        const auto line = shown.substr(start, end - start);
        if (line.find(' ') == std::string::npos) {
            EXPECT_LE(std::stoi(interp->call({"font", "measure", "TkCaptionFont", line})), width)
                << line;
        }
        if (end < shown.size() && line.find('/') != std::string::npos) {
            EXPECT_EQ(line.back(), '/') << shown;
        }
        start = end + 1;
    }
}

// Tk's own box, drawn for real, at the window's factor: its wrap width, its icon and its font
// twice their 1x size at 2x; a path in it breaks only after a separator.
TEST_F(GuiTest, ARealMessageBoxFollowsTheWindowsScale) {
    interp->call({"proc", "tk_messageBox", "args", "::tk::MessageBox {*}$args"});
    interp->call({"auto_load", "::tk::MessageBox"});
    const int icon_1x = std::stoi(interp->call({"image", "width", "::tk::icons::error"}));
    const int font_1x = std::stoi(interp->call({"font", "metrics", "TkCaptionFont", "-linespace"}));
    const int wrap_1x = std::stoi(interp->call({"winfo", "pixels", ".", "5i"}));
    tk::scale_dialogs(*interp, 2, 2);
    // Looks at the box once it is up, then presses its button; gives up at its deadline (20 s).
    interp->call({"proc", "probe", "deadline",
                  "set w .__tk__messagebox\n"
                  "if {[winfo exists $w] && [winfo ismapped $w]} {\n"
                  "  set ::seen [list [$w.msg cget -wraplength] [$w.msg cget -text]]\n"
                  "  $w.ok invoke\n"
                  "} elseif {[clock milliseconds] < $deadline} {after 20 [list probe $deadline]} "
                  "else {destroy $w}"});
    interp->call({"after", "idle", "probe [expr {[clock milliseconds] + 20000}]"});
    const std::string path =
        "/home/player/Games/quarn-oskel-launcher-linux-x86_64/"
        "RozozAzoro-Data/a-rather-long-folder-name/game/rozozazoro";
    tk::message_box(*interp, "error", "Failed to launch", "Permission denied: " + path);
    const auto seen = interp->get_var("seen");
    ASSERT_FALSE(seen.empty()) << "the box never showed";
    EXPECT_EQ(std::stoi(interp->call({"lindex", seen, "0"})), 2 * wrap_1x);
    EXPECT_EQ(std::stoi(interp->call({"image", "width", "::tk::icons::error"})), 2 * icon_1x);
    EXPECT_GE(std::stoi(interp->call({"font", "metrics", "TkCaptionFont", "-linespace"})),
              2 * font_1x - 2);
    const auto text = interp->call({"lindex", seen, "1"});
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        EXPECT_TRUE(text[at - 1] == '/' || text[at - 1] == ' ') << text;
}

}  // namespace
}  // namespace gui_test
