// The parts of the display's Shift question that need no display: its name and its cookie.
#include "launcher/core/internal/keys_x11.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace launcher::x11 {
namespace {

TEST(X11DisplayName, OnlyDisplaysOnThisMachineAreReachedDirectly) {
    const struct {
        const char* name;
        int number;  // -1: not a local display
    } cases[] = {
        {":0", 0},
        {":1.0", 1},
        {"unix:12", 12},
        {":99.3", 99},
        {"localhost:10.0", -1},
        {"host:0", -1},
        {"[::1]:0", -1},
        {"/tmp/launchd/org:0", -1},
        {"", -1},
        {":", -1},
        {":x", -1},
        {":0.", -1},
        {":0.a", -1},
        {"0", -1},
        {":12345678", -1},
    };
    for (const auto& c : cases) {
        const auto display = _parse_local_display(c.name);
        ASSERT_EQ(display.has_value(), c.number >= 0) << c.name;
        if (display) {
            EXPECT_EQ(display->number, c.number) << c.name;
        }
    }
}

// One authority entry: big-endian family, then four counted fields.
std::vector<std::uint8_t> entry(std::uint16_t family, std::string_view address,
                                std::string_view number, std::string_view name,
                                std::string_view data) {
    std::vector<std::uint8_t> out = {std::uint8_t(family >> 8), std::uint8_t(family)};
    for (const auto field : {address, number, name, data}) {
        out.push_back(std::uint8_t(field.size() >> 8));
        out.push_back(std::uint8_t(field.size()));
        out.insert(out.end(), field.begin(), field.end());
    }
    return out;
}

std::vector<std::uint8_t> file(std::initializer_list<std::vector<std::uint8_t>> entries) {
    std::vector<std::uint8_t> out;
    for (const auto& e : entries) out.insert(out.end(), e.begin(), e.end());
    return out;
}

constexpr std::uint16_t LOCAL = 256, WILD = 65535, INTERNET = 0;
constexpr std::string_view COOKIE = "MIT-MAGIC-COOKIE-1";

TEST(X11Authority, TheFirstEntryForThisMachineAndDisplayGivesTheCookie) {
    const auto authority = file({
        entry(LOCAL, "other", "0", COOKIE, "wrong-host"),
        entry(INTERNET, "pc", "0", COOKIE, "wrong-family"),
        entry(LOCAL, "pc", "1", COOKIE, "wrong-number"),
        entry(LOCAL, "pc", "0", COOKIE, "mine"),
        entry(LOCAL, "pc", "0", COOKIE, "later"),
    });
    const auto cookie = _find_cookie(authority, "pc", 0);
    ASSERT_TRUE(cookie);
    EXPECT_FALSE(cookie->unsupported);
    EXPECT_EQ(cookie->data, "mine");
    EXPECT_EQ(_find_cookie(authority, "pc", 1)->data, "wrong-number");
    EXPECT_FALSE(_find_cookie(authority, "pc", 2));
    EXPECT_FALSE(_find_cookie(authority, "nobody", 0));
}

TEST(X11Authority, WildEntriesEmptyNumbersOtherKindsAndCutOffFiles) {
    // A wild entry (as xvfb-run writes) and an entry without a number match any display.
    EXPECT_EQ(_find_cookie(file({entry(WILD, "", "7", COOKIE, "w")}), "pc", 7)->data, "w");
    EXPECT_EQ(_find_cookie(file({entry(LOCAL, "pc", "", COOKIE, "any")}), "pc", 3)->data, "any");
    // Another kind of authorisation: the full client library must answer.
    EXPECT_TRUE(_find_cookie(file({entry(LOCAL, "pc", "0", "XDM-AUTHORIZATION-1", "k")}), "pc", 0)
                    ->unsupported);
    // A file cut off inside an entry: nothing from that entry on.
    auto cut = file({entry(LOCAL, "pc", "0", COOKIE, "mine")});
    cut.resize(cut.size() - 2);
    EXPECT_FALSE(_find_cookie(cut, "pc", 0));
    EXPECT_FALSE(_find_cookie({}, "pc", 0));
}

// A server socket under the display's abstract name that never accepts and never answers.
class MuteServer {
  public:
    MuteServer(int number, int backlog) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        const auto len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
              ::listen(fd_, backlog) == 0;
        // Fill the queue of waiting connections when there is to be no room left.
        for (int i = 0; ok_ && backlog == 0 && i < 8; ++i) {
            const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (::connect(c, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
                ::close(c);
                break;
            }
            clients_.push_back(c);
        }
    }
    ~MuteServer() {
        for (const int c : clients_) ::close(c);
        ::close(fd_);
    }
    bool ok() const { return ok_; }

  private:
    int fd_ = -1;
    bool ok_ = false;
    std::vector<int> clients_;
};

TEST(X11Server, OneThatNeverAnswersDoesNotHoldUpTheStart) {
    // A queue with room (the connection is made, nobody replies) and a full one.
    const int base = 7000 + int(::getpid() % 1000) * 2;
    for (const int backlog : {4, 0}) {
        const int number = base + (backlog == 0 ? 1 : 0);
        MuteServer server(number, backlog);
        ASSERT_TRUE(server.ok());
        std::string display = ":";
        display += std::to_string(number);
        EXPECT_EQ(_shift_held_directly(display), Held::no) << backlog;
    }
}

}  // namespace
}  // namespace launcher::x11
