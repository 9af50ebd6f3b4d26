#include "launcher/core/config.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fstream>

#include "support/temp_dir.h"

namespace launcher {
namespace {

using test_support::ScopedTempDir;

Layout layout_in(const std::filesystem::path& dir) {
    return make_layout({dir, dir});
}

constexpr std::string_view LINE_BREAK = IS_WINDOWS ? "\r\n" : "\n";

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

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
    for (const auto& c : cases) {
        for (std::string_view br : {"\n", "\r\n"}) {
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
    const auto layout = layout_in(dir.path() / "nested" / "launcher");
    for (const Config& cfg : {Config{"a & b <c> 'd' \"e\"", true}, Config{"", false},
                              Config{"/p/\u00e9t\u00e9 \u2713", true}}) {
        save_config(layout, cfg);
        EXPECT_EQ(read_all(layout.CONFIG_PATH), format_config(cfg, LINE_BREAK));
        const auto back = load_config(layout);
        EXPECT_EQ(back.package_path, cfg.package_path);
        EXPECT_EQ(back.auto_play, cfg.auto_play);
    }
    EXPECT_FALSE(std::filesystem::exists(layout.CONFIG_PATH.string() + ".tmp"));
}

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
        const auto cfg = parse_config(c.xml);
        EXPECT_EQ(cfg.package_path, c.path) << c.xml;
        EXPECT_EQ(cfg.auto_play, c.auto_play) << c.xml;
    }
}

TEST(ConfigReading, MissingFolderOrUnreadableFileGivesDefaults) {
    ScopedTempDir dir;
    const auto layout = layout_in(dir.path());
    auto is_default = [&] {
        const auto cfg = load_config(layout);
        return cfg.package_path.empty() && !cfg.auto_play;
    };
    EXPECT_TRUE(is_default());                                // no data folder at all
    std::filesystem::create_directories(layout.CONFIG_PATH);  // a folder where the file goes
    EXPECT_TRUE(is_default());
    std::filesystem::remove(layout.CONFIG_PATH);
    write_all(layout.CONFIG_PATH, "<launcher><auto_play>true</auto_play></launcher>");
#ifndef _WIN32
    if (geteuid() != 0) {  // root reads through any mode bits
        chmod(layout.CONFIG_PATH.c_str(), 0);
        EXPECT_TRUE(is_default());
        chmod(layout.CONFIG_PATH.c_str(), 0644);
    }
#endif
    EXPECT_FALSE(is_default());
}

TEST(ConfigSaving, HandEditsAreReplacedByExactlyTwoChildren) {
    ScopedTempDir dir;
    const auto layout = layout_in(dir.path());
    write_all(layout.CONFIG_PATH,
              "<launcher><!-- mine --><extra/><package_path>/p</package_path></launcher>");
    auto cfg = load_config(layout);
    save_config(layout, cfg);
    EXPECT_EQ(read_all(layout.CONFIG_PATH), format_config({"/p", false}, LINE_BREAK));
}

TEST(ConfigSaving, RefusesWhatXmlCannotHoldAndKeepsTheOldFile) {
    ScopedTempDir dir;
    const auto layout = layout_in(dir.path());
    save_config(layout, {"/good", true});
    const std::string before = read_all(layout.CONFIG_PATH);
    for (const std::string& bad :
         {std::string("/a\x01z"), std::string("/a\x1b[31m"), std::string("/nul\0x", 6),
          std::string("/latin1-\xe9t\xe9"), std::string("/cut-\xe2\x9c"),
          std::string("/overlong-\xc0\xaf"), std::string("/nonchar-\xef\xbf\xbe")}) {
        EXPECT_FALSE(xml_can_hold(bad)) << bad;
        EXPECT_THROW(save_config(layout, {bad, false}), ConfigError) << bad;
        EXPECT_EQ(read_all(layout.CONFIG_PATH), before);
    }
    for (const std::string_view good : {"/tab\there", "/lines\nand\r", "/\u00e9\U0001F3AE", ""})
        EXPECT_TRUE(xml_can_hold(good)) << good;
}

TEST(ConfigSaving, FailedWriteReportsAndKeepsTheOldFile) {
    ScopedTempDir dir;
    const auto layout = layout_in(dir.path());
    save_config(layout, {"/old", false});
    // A folder where the temporary file goes makes the write fail, even for root.
    std::filesystem::create_directories(layout.CONFIG_PATH.string() + ".tmp");
    EXPECT_THROW(save_config(layout, {"/new", true}), ConfigError);
    EXPECT_EQ(load_config(layout).package_path, "/old");
}

TEST(ConfigSaving, AFileInPlaceOfTheDataFolderIsAnError) {
    ScopedTempDir dir;
    const auto layout = layout_in(dir.path());
    write_all(layout.DATA_DIR, "not a folder");
    try {
        save_config(layout, {"/p", false});
        FAIL() << "no error";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find(layout.DATA_DIR.string()), std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace launcher
