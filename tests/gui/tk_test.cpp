#include "launcher/tk/tk.h"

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
    EXPECT_EQ(interp->call({"option", "get", ".box.msg", "wrapLength", "WrapLength"}), "5i");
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

}  // namespace
}  // namespace gui_test
