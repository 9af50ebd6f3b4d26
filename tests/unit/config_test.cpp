/*
 * Unit tests of the launcher's settings file. They check that format_config gives the exact
 * five-line text, and that parse_config reads leniently but refuses malformed or entity-bombing
 * input as a whole. They also run load_config and save_config against the real file system. Most
 * tests build a layout inside a ScopedTempDir and compare the bytes on disk with format_config's
 * output for the platform's LINE_BREAK. Loading never throws here: every failure shows up as the
 * defaults, an empty package_path and auto_play false, while saving throws ConfigError and must
 * leave the previous file byte for byte as it was.
 */
#include "launcher/core/config.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstring>
#include <fstream>

#include "files/files.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

using test_support::ScopedTempDir;

// Passes dir for both folders make_layout takes, so every path the tests touch lies inside the
// temporary folder.
Layout layout_in(const std::filesystem::path& dir) {
    return make_layout({dir, dir});
}

// The break save_config is expected to write on this platform: CRLF on Windows, LF elsewhere.
// Tests compare saved bytes with format_config called with it.
constexpr std::string_view LINE_BREAK = PLATFORM == Platform::windows ? "\r\n" : "\n";

// Binary mode keeps CR bytes, so a CRLF file compares exactly. A missing or unreadable file gives
// an empty string, as the stream just fails.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Creates missing parent folders first, then writes the text unchanged in binary mode, with no
// newline translation.
void write_all(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

TEST(ConfigFormat, WritesTheExactFiveLines) {
    const struct {
        std::string path;
        bool auto_play;
        std::string line3, line4;
    } cases[] = {
        {"", false, "  <package_path />", "  <auto_play>false</auto_play>"},
        {"/home/p/My Games/pkg", true, "  <package_path>/home/p/My Games/pkg</package_path>",
         "  <auto_play>true</auto_play>"},
        {"a&b<c>d", false, "  <package_path>a&amp;b&lt;c&gt;d</package_path>",
         "  <auto_play>false</auto_play>"},
        {"it's \"quoted\"", false, "  <package_path>it's \"quoted\"</package_path>",
         "  <auto_play>false</auto_play>"},
        {"/m\u00fcll/\u30b2\u30fc\u30e0", false,
         "  <package_path>/m\u00fcll/\u30b2\u30fc\u30e0</package_path>",
         "  <auto_play>false</auto_play>"},
    };
    // Each case is checked with both breaks, so the break must come only from the argument, never
    // from the platform.
    for (const auto& c : cases) {
        for (std::string_view br : {"\n", "\r\n"}) {
            // Five lines joined by the break, with none after the last. An empty path becomes a
            // self-closing element, only &, < and > are escaped, quotes and apostrophes stay as
            // they are, and non-ASCII text stays UTF-8.
            const std::string expected = "<?xml version='1.0' encoding='utf-8'?>" +
                                         std::string(br) + "<launcher>" + std::string(br) +
                                         c.line3 + std::string(br) + c.line4 + std::string(br) +
                                         "</launcher>";
            EXPECT_EQ(format_config({c.path, c.auto_play}, br), expected) << c.path;
        }
    }
}

TEST(ConfigFormat, SaveThenLoadGivesTheSameValues) {
    ScopedTempDir dir;
    // Two missing folder levels, so save_config must create the data folder's parents itself.
    const auto layout = layout_in(dir.path() / "nested" / "launcher");
    for (const Config& cfg : {Config{"a & b <c> 'd' \"e\"", true}, Config{"", false},
                              Config{"/p/\u00e9t\u00e9 \u2713", true}}) {
        save_config(layout, cfg);
        // The bytes on disk are exactly format_config's, with the platform break.
        EXPECT_EQ(read_all(layout.CONFIG_PATH), format_config(cfg, LINE_BREAK));
        const auto back = load_config(layout);
        EXPECT_EQ(back.package_path, cfg.package_path);
        EXPECT_EQ(back.auto_play, cfg.auto_play);
    }
    // Nothing but the settings file is left beside it.
    std::vector<std::filesystem::path> left;
    // Lists every entry, so a temporary file left by any of the three saves would show up in the
    // comparison below.
    for (const auto& entry : std::filesystem::directory_iterator(layout.DATA_DIR))
        left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<std::filesystem::path>{layout.CONFIG_PATH});
}

// auto_play is true for TRUE (spaces around it are ignored), Yes, on and 1, and false for any
// other text. Text is trimmed and the root element's name is not checked. The first of repeated
// elements wins, and only direct children of the root count. A path ends at its first child
// element. Comments, CDATA, internal entities and character references are expanded, while
// attributes and unknown elements are ignored.
TEST(ConfigReading, IsLenient) {
    const struct {
        const char* xml;
        const char* path;
        bool auto_play;
    } cases[] = {
        {"<launcher><package_path>/x</package_path><auto_play>  TRUE </auto_play></launcher>", "/x",
         true},
        {"<launcher><auto_play>Yes</auto_play></launcher>", "", true},
        {"<launcher><auto_play>on</auto_play></launcher>", "", true},
        {"<launcher><auto_play>1</auto_play></launcher>", "", true},
        {"<launcher><auto_play>2</auto_play></launcher>", "", false},
        {"<launcher><auto_play>enabled</auto_play></launcher>", "", false},
        {"<launcher><auto_play/></launcher>", "", false},
        {"<launcher><package_path>\n   /p/q r  \n</package_path></launcher>", "/p/q r", false},
        {"<settings><package_path>/o</package_path><auto_play>true</auto_play></settings>", "/o",
         true},
        {"<launcher><package_path>/first</package_path><package_path>/second</package_path>"
         "<auto_play>true</auto_play><auto_play>false</auto_play></launcher>",
         "/first", true},
        {"<launcher><deep><package_path>/nested</package_path><auto_play>true</auto_play></deep></"
         "launcher>",
         "", false},
        {"<launcher><package_path>/a<b>ignored</b>tail</package_path></launcher>", "/a", false},
        {"<?xml version='1.0'?><!-- note --><launcher><!-- c "
         "--><package_path><![CDATA[/c&d]]></package_path></launcher>",
         "/c&d", false},
        {"<!DOCTYPE l [<!ENTITY h "
         "\"/home\">]><launcher><package_path>&h;/&amp;&#x41;</package_path></launcher>",
         "/home/&A", false},
        {"<launcher extra='1'><other/><package_path a='b'>/x</package_path></launcher>", "/x",
         false},
        // Not well-formed: nothing read survives.
        {"<launcher><package_path>/x</package_path><auto_play>true</auto_play>", "", false},
        {"<launcher><package_path>/x</package_path></launcher><second/>", "", false},
        {"", "", false},
        {"not xml at all", "", false},
        {"\xff\xfe<\0l\0", "", false},
    };
    for (const auto& c : cases) {
        // Each case is a C string, so the last one reaches parse_config only up to its first NUL
        // byte.
        const auto cfg = parse_config(c.xml);
        EXPECT_EQ(cfg.package_path, c.path) << c.xml;
        EXPECT_EQ(cfg.auto_play, c.auto_play) << c.xml;
    }
}

TEST(ConfigReading, MissingFolderOrUnreadableFileGivesDefaults) {
    ScopedTempDir dir;
    const auto layout = layout_in(dir.path());
    // Loads afresh on each call, so every step below sees the file as it is at that moment.
    auto is_default = [&] {
        const auto cfg = load_config(layout);
        return cfg.package_path.empty() && !cfg.auto_play;
    };
    EXPECT_TRUE(is_default());                                // no data folder at all
    std::filesystem::create_directories(layout.CONFIG_PATH);  // a folder where the file goes
    EXPECT_TRUE(is_default());
    std::filesystem::remove(layout.CONFIG_PATH);
    // A readable file whose auto_play is true. The final check shows it is read, so the defaults
    // under mode 0 came from the permissions alone.
    write_all(layout.CONFIG_PATH, "<launcher><auto_play>true</auto_play></launcher>");
#ifndef _WIN32
    if (geteuid() != 0) {  // root reads through any mode bits
        // Mode 0 makes the open fail for a normal user. The mode is restored so that the last
        // check can read the file again.
        chmod(layout.CONFIG_PATH.c_str(), 0);
        EXPECT_TRUE(is_default());
        chmod(layout.CONFIG_PATH.c_str(), 0644);
    }
#endif
    EXPECT_FALSE(is_default());
}

TEST(ConfigReading, OnlyUpToABoundThatNoRealFileReaches) {
    ScopedTempDir dir;
    const auto layout = layout_in(dir.path());
    // The longest settings a player can have: a Windows path of 32767 characters, each an
    // escaped '&' (the longest escape), in the file save_config writes.
    const auto longest = format_config({std::string(32767, '&'), true}, "\r\n");
    // Leaves a margin of four times the largest file a player can produce, so the bound never
    // refuses real settings.
    EXPECT_LT(longest.size() * 4, MAX_CONFIG_SIZE);
    // A valid file padded to the bound is read; one byte more, and it is not.
    const std::string head = "<launcher><auto_play>true</auto_play><!--";
    const std::string tail = "--></launcher>";
    const std::string padded =
        head + std::string(MAX_CONFIG_SIZE - head.size() - tail.size(), ' ') + tail;
    ASSERT_EQ(padded.size(), MAX_CONFIG_SIZE);
    write_all(layout.CONFIG_PATH, padded);
    EXPECT_TRUE(load_config(layout).auto_play);
    // One more space inside the comment keeps the XML valid at MAX_CONFIG_SIZE + 1 bytes, so the
    // defaults can come only from the size bound.
    write_all(layout.CONFIG_PATH, head + " " + padded.substr(head.size()));
    EXPECT_FALSE(load_config(layout).auto_play);
}

TEST(ConfigReading, EntitiesThatBlowUpGiveTheDefaultsAtOnce) {
    // a0 holds 100 characters and each aN holds ten references to aN−1, so &a11; would expand to
    // 100 × 10^11 characters.
    std::string nested = "<!DOCTYPE l [<!ENTITY a0 \"" + std::string(100, 'x') + "\">";
    for (int i = 1; i < 12; ++i) {
        nested += "<!ENTITY a" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) nested += "&a" + std::to_string(i - 1) + ";";
        nested += "\">";
    }
    nested += "]>";
    std::string flat_refs;
    // 150000 references to a 500000-character entity would expand to 75 × 10^9 characters, with no
    // nesting at all.
    for (int i = 0; i < 150000; ++i) flat_refs += "&b;";
    const std::string flat = "<!DOCTYPE l [<!ENTITY b \"" + std::string(500000, 'y') + "\">]>";
    // Expansion in the path, in an attribute and in an unknown element all count, and a parameter
    // entity is refused too. In each case an auto_play of true is dropped as well, so the whole
    // document is refused.
    const std::string cases[] = {
        nested + "<launcher><package_path>&a11;</package_path></launcher>",
        nested + "<launcher x='&a11;'><auto_play>true</auto_play></launcher>",
        flat + "<launcher><package_path>" + flat_refs + "</package_path></launcher>",
        flat + "<launcher><other>" + flat_refs + "</other><auto_play>1</auto_play></launcher>",
        "<!DOCTYPE l [<!ENTITY % p \"<!ENTITY h 'x'>\"> %p;]><launcher><auto_play>1</auto_play>"
        "</launcher>",
    };
    for (const auto& xml : cases) {
        // The one-second bound shows the expansion is refused before it is carried out, not after.
        const auto start = std::chrono::steady_clock::now();
        const auto cfg = parse_config(xml);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1))
            << xml.substr(0, 80);
        EXPECT_EQ(cfg.package_path, "") << xml.substr(0, 80);
        EXPECT_FALSE(cfg.auto_play) << xml.substr(0, 80);
    }
}

#ifndef _WIN32

// load_config in a child process that alarm() ends after 5 s and that cannot take more than
// 1 GiB: a blocking open or a read without end fails the test instead of hanging it or filling
// the machine's memory. Returns "defaults", "read" or how the child ended.
std::string load_in_child(const Layout& layout) {
    int out[2];
    if (pipe(out) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        // SIGALRM's default action ends the child after 5 s, which then shows as "killed by" in
        // the result.
        alarm(5);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // Sanitizers reserve far more address space than 1 GiB, so the cap is left off under them.
        const rlimit memory{std::size_t{1} << 30, std::size_t{1} << 30};
        setrlimit(RLIMIT_AS, &memory);
#endif
        const auto cfg = load_config(layout);
        // 'd' only when both values are the defaults; anything read gives 'r'.
        const char c = cfg.package_path.empty() && !cfg.auto_play ? 'd' : 'r';
        (void)!write(out[1], &c, 1);
        // _exit skips the exit handlers and static destructors inherited from the test process, so
        // the child tears nothing down a second time.
        _exit(0);
    }
    // With the parent's write end closed, read returns 0 when the child ends without answering,
    // instead of blocking.
    close(out[1]);
    char c = 0;
    const bool answered = read(out[0], &c, 1) == 1;
    close(out[0]);
    int status = 0;
    // Reaps the child in every case, so no zombie is left behind.
    waitpid(pid, &status, 0);
    if (answered) return c == 'd' ? "defaults" : "read";
    // A child ended by a signal, such as the alarm's, is reported by the signal's name.
    if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "ended with " + std::to_string(WEXITSTATUS(status));
}

TEST(ConfigReading, SpecialOrHugeFilesGiveTheDefaultsAtOnce) {
    ScopedTempDir dir;
    const auto layout = layout_in(dir.path());
    std::filesystem::create_directories(layout.DATA_DIR);
    const auto& config = layout.CONFIG_PATH;
    const auto valid = format_config({"/p", true}, "\n");
    // The time bound catches a load that reaches the defaults only after reading slowly, which the
    // answer alone would not show.
    auto expect_defaults_at_once = [&](const char* what) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(load_in_child(layout), "defaults") << what;
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_LT(elapsed, std::chrono::seconds(1)) << what;
        // Clears whatever stands at CONFIG_PATH, so the next case can create its own kind of entry
        // there.
        std::filesystem::remove_all(config);
    };

    // Opening a FIFO for reading with no writer blocks in a plain open.
    ASSERT_EQ(mkfifo(config.c_str(), 0644), 0);
    expect_defaults_at_once("a FIFO without a writer");
    // /dev/zero never ends, so reading it whole would run into the memory cap.
    std::filesystem::create_symlink("/dev/zero", config);
    expect_defaults_at_once("a link to /dev/zero");
    if (std::filesystem::exists("/dev/tty")) {
        std::filesystem::create_symlink("/dev/tty", config);
        expect_defaults_at_once("a link to a terminal");
    }
    // A folder at the file's path, this time with the data folder present.
    std::filesystem::create_directories(config);
    expect_defaults_at_once("a folder");
    {
        // 100 MiB of garbage: one tag name without end, which a parser fed in slices scans
        // again with every slice.
        std::ofstream out(config, std::ios::binary);
        out << "<launcher><auto_play>true</auto_play><";
        // 100 chunks of 1 MiB, 104857600 bytes of 'g' after the unclosed '<'.
        const std::string chunk(1 << 20, 'g');
        for (int i = 0; i < 100; ++i) out << chunk;
    }
    expect_defaults_at_once("100 MiB of garbage");
    // A link to a regular file is read as before.
    write_all(dir.path() / "elsewhere.xml", valid);
    std::filesystem::create_symlink(dir.path() / "elsewhere.xml", config);
    // "read" shows the earlier defaults came from what the links pointed at, not from the links
    // themselves.
    EXPECT_EQ(load_in_child(layout), "read");
}

#endif

TEST(ConfigSaving, HandEditsAreReplacedByExactlyTwoChildren) {
    ScopedTempDir dir;
    const auto layout = layout_in(dir.path());
    write_all(layout.CONFIG_PATH,
              "<launcher><!-- mine --><extra/><package_path>/p</package_path></launcher>");
    auto cfg = load_config(layout);
    save_config(layout, cfg);
    // The comment and <extra/> are dropped, and the missing auto_play reads as false.
    EXPECT_EQ(read_all(layout.CONFIG_PATH), format_config({"/p", false}, LINE_BREAK));
}

TEST(ConfigSaving, RefusesWhatXmlCannotHoldAndKeepsTheOldFile) {
    ScopedTempDir dir;
    const auto layout = layout_in(dir.path());
    save_config(layout, {"/good", true});
    const std::string before = read_all(layout.CONFIG_PATH);
    // Control characters other than tab, LF and CR, a NUL kept by passing the length, and byte
    // runs that are not valid UTF-8: lone high bytes, a cut sequence, an overlong form and a
    // noncharacter.
    for (const std::string& bad :
         {std::string("/a\x01z"), std::string("/a\x1b[31m"), std::string("/nul\0x", 6),
          std::string("/latin1-\xe9t\xe9"), std::string("/cut-\xe2\x9c"),
          std::string("/overlong-\xc0\xaf"), std::string("/nonchar-\xef\xbf\xbe")}) {
        EXPECT_FALSE(xml_can_hold(bad)) << bad;
        EXPECT_THROW(save_config(layout, {bad, false}), ConfigError) << bad;
        // Each refusal comes before the old file is touched.
        EXPECT_EQ(read_all(layout.CONFIG_PATH), before);
    }
    // Tab, LF, CR, a character outside the BMP and the empty string can all be held.
    for (const std::string_view good : {"/tab\there", "/lines\nand\r", "/\u00e9\U0001F3AE", ""})
        EXPECT_TRUE(xml_can_hold(good)) << good;
}

TEST(ConfigSaving, FailedWriteReportsAndKeepsTheOldFile) {
    ScopedTempDir dir;
    const auto layout = layout_in(dir.path());
    save_config(layout, {"/old", false});
    // A folder where the temporary file goes makes the write fail, even for root.
    std::filesystem::create_directories(files::temporary_path(layout.CONFIG_PATH));
    EXPECT_THROW(save_config(layout, {"/new", true}), ConfigError);
    // load_config still reads the old value, so the failed save replaced nothing.
    EXPECT_EQ(load_config(layout).package_path, "/old");
}

TEST(ConfigSaving, AStaleTemporaryFileIsReplaced) {
    ScopedTempDir dir;
    const auto layout = layout_in(dir.path());
    // 5000 bytes, longer than the new file, so stale bytes kept past the new end would show in the
    // comparison.
    write_all(files::temporary_path(layout.CONFIG_PATH),
              std::string(5000, 'x'));  // left by a crash
    save_config(layout, {"/p", true});
    EXPECT_EQ(read_all(layout.CONFIG_PATH), format_config({"/p", true}, LINE_BREAK));
    // Nothing is left at the temporary name after a successful save.
    EXPECT_FALSE(std::filesystem::exists(files::temporary_path(layout.CONFIG_PATH)));
}

#ifndef _WIN32
// A link planted at the temporary file's name is removed, not written through.
TEST(ConfigSaving, ALinkAtTheTemporaryNameIsNotWrittenThrough) {
    ScopedTempDir dir;
    const auto layout = layout_in(dir.path());
    const auto outside = dir.path() / "outside.txt";
    write_all(outside, "precious");
    std::filesystem::create_directories(layout.DATA_DIR);
    // An existing target and a dangling one: neither may be written or created.
    for (const auto& target : {outside, dir.path() / "missing.txt"}) {
        std::filesystem::create_symlink(target, files::temporary_path(layout.CONFIG_PATH));
        save_config(layout, {"/p", true});
        EXPECT_EQ(read_all(layout.CONFIG_PATH), format_config({"/p", true}, LINE_BREAK));
        // CONFIG_PATH ends up a regular file, not the planted link moved into place.
        EXPECT_FALSE(std::filesystem::is_symlink(layout.CONFIG_PATH));
        // symlink_status sees the link itself, so this checks that no entry of any kind remains at
        // the temporary name.
        EXPECT_FALSE(std::filesystem::exists(
            std::filesystem::symlink_status(files::temporary_path(layout.CONFIG_PATH))));
    }
    EXPECT_EQ(read_all(outside), "precious");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.txt"));
}
#endif

TEST(ConfigSaving, AFileInPlaceOfTheDataFolderIsAnError) {
    ScopedTempDir dir;
    const auto layout = layout_in(dir.path());
    write_all(layout.DATA_DIR, "not a folder");
    try {
        save_config(layout, {"/p", false});
        FAIL() << "no error";
    } catch (const ConfigError& e) {
        // The message names the data folder, so the player can see which path is in the way.
        EXPECT_NE(std::string(e.what()).find(layout.DATA_DIR.string()), std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace launcher
