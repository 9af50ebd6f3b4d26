#include "launcher/core/provision.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, mode);
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Payload {
    test_support::ScopedTempDir tmp;
    Layout layout = make_layout({tmp.path() / "app", tmp.path() / "unpack"});
    fs::path exe = layout.GAME_DIR / std::string(EXE_NAME);
    Payload(const char* stamp) {
        write(layout.PAYLOAD_DIR / std::string(EXE_NAME), "game v1", fs::perms(0600));
        write(layout.PAYLOAD_DIR / "librender.so", "lib v1", fs::perms(0600));
        write(layout.PAYLOAD_DIR / "readme.txt", "notes", fs::perms(0640));
        fs::create_directories(layout.PAYLOAD_DIR / "subfolder");
        write(layout.PAYLOAD_DIR / "subfolder" / "skipped.txt", "no");
        if (stamp) write(layout.PAYLOAD_DIR / "payload_version.txt", stamp);
    }
};

TEST(PayloadStamp, TrimmedTextOrNothing) {
    test_support::ScopedTempDir tmp;
    EXPECT_EQ(_payload_stamp(tmp.path()), std::nullopt);
    for (auto [text, expected] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"  v1.2\n", "v1.2"}, {"\n \t", std::nullopt}, {"", std::nullopt}, {"a b", "a b"}}) {
        write(tmp.path() / "payload_version.txt", text);
        EXPECT_EQ(_payload_stamp(tmp.path()), expected) << text;
    }
}

TEST(ProvisionGame, NoPayloadDoesNothing) {
    test_support::ScopedTempDir tmp;
    const auto layout = make_layout({tmp.path() / "app", tmp.path() / "app"});
    EXPECT_EQ(provision_game(layout), std::nullopt);
    EXPECT_FALSE(fs::exists(layout.APP_DIR));
}

TEST(ProvisionGame, FirstStartCopiesFilesWithModesAndTimes) {
    Payload p("build-1");
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(p.layout.PAYLOAD_DIR / "readme.txt", old_time);
    EXPECT_EQ(provision_game(p.layout), std::nullopt);
    EXPECT_EQ(read(p.exe), "game v1");
    EXPECT_EQ(fs::status(p.exe).permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(p.layout.GAME_DIR / "librender.so").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(p.layout.GAME_DIR / "readme.txt").permissions(), fs::perms(0640));
    EXPECT_EQ(fs::last_write_time(p.layout.GAME_DIR / "readme.txt"), old_time);
    EXPECT_EQ(_payload_stamp(p.layout.GAME_DIR), "build-1");
    EXPECT_FALSE(fs::exists(p.layout.GAME_DIR / "subfolder"));
}

TEST(ProvisionGame, CopiesAgainOnlyWhenStale) {
    const struct {
        const char* payload_stamp;
        const char* why;
        void (*change)(Payload&);
        bool copies;
    } cases[] = {
        {"build-1", "same stamp", [](Payload&) {}, false},
        {nullptr, "no stamp at all", [](Payload&) {}, true},
        {"build-1", "newer stamp",
         [](Payload& p) { write(p.layout.PAYLOAD_DIR / "payload_version.txt", "build-2"); }, true},
        {"build-1", "executable deleted", [](Payload& p) { fs::remove(p.exe); }, true},
        {"build-1", "installed stamp deleted",
         [](Payload& p) { fs::remove(p.layout.GAME_DIR / "payload_version.txt"); }, true},
    };
    for (const auto& c : cases) {
        Payload p(c.payload_stamp);
        ASSERT_EQ(provision_game(p.layout), std::nullopt);
        write(p.layout.GAME_DIR / "librender.so", "locally changed");
        write(p.layout.GAME_DIR / "user-added.dat", "mine");
        c.change(p);
        EXPECT_EQ(provision_game(p.layout), std::nullopt) << c.why;
        EXPECT_EQ(read(p.layout.GAME_DIR / "librender.so"), c.copies ? "lib v1" : "locally changed")
            << c.why;
        EXPECT_EQ(read(p.layout.GAME_DIR / "user-added.dat"), "mine") << c.why;  // never removed
        EXPECT_TRUE(fs::exists(p.exe)) << c.why;
    }
}

TEST(ProvisionGame, AnUnwritableFolderGivesTheMessage) {
    Payload p("build-1");
    write(p.layout.DATA_DIR, "a file where the data folder belongs");
    const auto msg = provision_game(p.layout);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->rfind("Could not set up the game files next to the launcher:\n", 0), 0u) << *msg;
    EXPECT_NE(msg->find(p.layout.GAME_DIR.string()), std::string::npos) << *msg;
}

TEST(ProvisionGame, ACopyCutShortIsRetriedAtTheNextStart) {
    Payload p("build-1");
    // A folder in place of one payload file's destination makes its copy fail.
    fs::create_directories(p.layout.GAME_DIR / "librender.so");
    ASSERT_TRUE(provision_game(p.layout));
    EXPECT_FALSE(fs::exists(p.layout.GAME_DIR / "payload_version.txt"));
    fs::remove(p.layout.GAME_DIR / "librender.so");
    EXPECT_EQ(provision_game(p.layout), std::nullopt);
    EXPECT_EQ(read(p.layout.GAME_DIR / "librender.so"), "lib v1");
}

}  // namespace
}  // namespace launcher
