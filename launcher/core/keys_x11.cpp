// Shift on X11. Auto-play asks this at every start, before the window libraries are loaded, so
// the common case (a display on this machine) is two requests on the local socket; the X client
// library is loaded only for what these few lines do not speak.
#include "internal/keys_x11.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "files/files.h"
#include "launcher/core/keys.h"

namespace launcher {
namespace x11 {
namespace {

constexpr std::string_view COOKIE_NAME = "MIT-MAGIC-COOKIE-1";
constexpr std::uint16_t FAMILY_LOCAL = 256;
constexpr std::uint16_t FAMILY_WILD = 65535;
constexpr std::uint8_t QUERY_POINTER = 38;
constexpr std::uint16_t SHIFT_MASK = 1;
// A server that takes the connection but never answers must not hold up the game.
constexpr int REPLY_TIMEOUT_MS = 2000;
constexpr std::size_t MAX_AUTHORITY_SIZE = 1 << 20;

std::size_t _pad4(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

std::uint16_t _le16(const std::uint8_t* p) {
    return std::uint16_t(p[0] | p[1] << 8);
}
std::uint32_t _le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
void _put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
}

class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

    // The socket never blocks: every wait is a poll bounded by `deadline`.
    bool send_all(const std::vector<std::uint8_t>& bytes,
                  std::chrono::steady_clock::time_point deadline) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                if (errno == EAGAIN && !wait_for(POLLOUT, deadline)) return false;
                continue;
            }
            if (n <= 0) return false;
            done += std::size_t(n);
        }
        return true;
    }

    // Exactly out.size() bytes, or false on an error, the end of the stream or the deadline.
    bool receive(std::span<std::uint8_t> out,
                 std::chrono::steady_clock::time_point deadline) const {
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::recv(fd_, out.data() + done, out.size() - done, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                if (errno == EAGAIN && !wait_for(POLLIN, deadline)) return false;
                continue;
            }
            if (n <= 0) return false;
            done += std::size_t(n);
        }
        return true;
    }

  private:
    bool wait_for(short events, std::chrono::steady_clock::time_point deadline) const {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, events, 0};
            const int ready = ::poll(&p, 1, int(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            return ready > 0;
        }
    }

    int fd_;
};

// The server's socket, as the client library looks for it: the abstract name first, then
// the file.
int _connect_local(int number) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    for (const bool abstract : {true, false}) {
        // Non-blocking: a server too busy to take the connection refuses it at once (EAGAIN).
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::size_t offset = abstract ? 1 : 0;  // the abstract name starts with a NUL
        std::memcpy(addr.sun_path + offset, path.data(), path.size());
        const auto len =
            socklen_t(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
        int rc;
        do {
            rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) return fd;
        ::close(fd);
    }
    return -1;
}

std::optional<Cookie> _local_cookie(int number) {
    std::filesystem::path file;
    if (const char* a = std::getenv("XAUTHORITY"); a && *a) {
        file = a;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        file = std::filesystem::path(home) / ".Xauthority";
    } else {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    if (files::read_regular_file(file, MAX_AUTHORITY_SIZE, bytes)) return std::nullopt;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return _find_cookie(bytes, host, number);
}

}  // namespace

std::optional<LocalDisplay> _parse_local_display(std::string_view name) {
    const auto colon = name.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto host = name.substr(0, colon);
    if (!host.empty() && host != "unix") return std::nullopt;
    auto rest = name.substr(colon + 1);
    if (const auto dot = rest.find('.'); dot != std::string_view::npos) {
        const auto screen = rest.substr(dot + 1);
        if (screen.empty() || screen.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        rest = rest.substr(0, dot);
    }
    if (rest.empty() || rest.size() > 6 ||
        rest.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return LocalDisplay{std::stoi(std::string(rest))};
}

std::optional<Cookie> _find_cookie(std::span<const std::uint8_t> authority, std::string_view host,
                                   int display_number) {
    const std::string number = std::to_string(display_number);
    std::size_t at = 0;
    // Big-endian counted fields: family, then address, display number, name and data.
    const auto u16 = [&](std::uint16_t& v) {
        if (authority.size() - at < 2) return false;
        v = std::uint16_t(authority[at] << 8 | authority[at + 1]);
        at += 2;
        return true;
    };
    const auto field = [&](std::string_view& v) {
        std::uint16_t len = 0;
        if (!u16(len) || authority.size() - at < len) return false;
        v = std::string_view(reinterpret_cast<const char*>(authority.data() + at), len);
        at += len;
        return true;
    };
    while (at < authority.size()) {
        std::uint16_t family = 0;
        std::string_view address, entry_number, name, data;
        if (!u16(family) || !field(address) || !field(entry_number) || !field(name) || !field(data))
            return std::nullopt;  // a cut-off file: what is left of it says nothing
        const bool this_machine =
            family == FAMILY_WILD || (family == FAMILY_LOCAL && address == host);
        if (!this_machine || (!entry_number.empty() && entry_number != number)) continue;
        if (name != COOKIE_NAME) return Cookie{true, {}};
        return Cookie{false, std::string(data)};
    }
    return std::nullopt;
}

Held _shift_held_directly(std::string_view display_name) {
    const auto display = _parse_local_display(display_name);
    if (!display) return Held::unsupported;
    const auto cookie = _local_cookie(display->number);
    if (cookie && cookie->unsupported) return Held::unsupported;
    Socket socket(_connect_local(display->number));
    if (socket.fd() < 0) return Held::no;  // no server there: nobody holds a key on it

    // The connection set-up, little-endian, protocol 11.0.
    std::vector<std::uint8_t> setup = {'l', 0};
    _put16(setup, 11);
    _put16(setup, 0);
    const std::string_view name = cookie ? COOKIE_NAME : std::string_view();
    const std::string_view data = cookie ? std::string_view(cookie->data) : std::string_view();
    _put16(setup, std::uint16_t(name.size()));
    _put16(setup, std::uint16_t(data.size()));
    _put16(setup, 0);
    for (const auto text : {name, data}) {
        setup.insert(setup.end(), text.begin(), text.end());
        setup.resize(_pad4(setup.size()));
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(REPLY_TIMEOUT_MS);
    std::uint8_t head[8];
    if (!socket.send_all(setup, deadline) || !socket.receive(head, deadline)) return Held::no;
    // Refused: the client library may know a way in that this does not.
    if (head[0] != 1) return Held::unsupported;
    std::vector<std::uint8_t> info(std::size_t(_le16(head + 6)) * 4);
    if (!socket.receive(info, deadline) || info.size() < 40) return Held::no;
    const std::size_t vendor = _le16(&info[16]);
    const std::size_t screens = info[20], formats = info[21];
    const std::size_t root_at = 32 + _pad4(vendor) + 8 * formats;
    if (screens == 0 || info.size() < root_at + 4) return Held::no;
    // Any screen's root tells: the modifier state is the keyboard's, not the screen's.
    const std::uint32_t root = _le32(&info[root_at]);

    std::vector<std::uint8_t> query = {QUERY_POINTER, 0};
    _put16(query, 2);
    for (int shift = 0; shift < 32; shift += 8) query.push_back(std::uint8_t(root >> shift));
    if (!socket.send_all(query, deadline)) return Held::no;
    // Nothing was asked for but this reply; an event or an error may still come first.
    for (int packets = 0; packets < 64; ++packets) {
        std::uint8_t reply[32];
        if (!socket.receive(reply, deadline)) return Held::no;
        if (reply[0] == 0) return Held::no;  // an error instead of the reply
        if (reply[0] != 1) continue;
        if (const std::uint32_t extra = _le32(reply + 4); extra != 0) return Held::no;
        return (_le16(reply + 24) & SHIFT_MASK) != 0 ? Held::yes : Held::no;
    }
    return Held::no;
}

Held _shift_held_through_xlib() {
    // Declared here from the library's documented interface; a Display stays opaque.
    using OpenDisplay = void* (*)(const char*);
    using DefaultRootWindow = unsigned long (*)(void*);
    using QueryPointer = int (*)(void*, unsigned long, unsigned long*, unsigned long*, int*, int*,
                                 int*, int*, unsigned int*);
    using CloseDisplay = int (*)(void*);
    void* lib = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return Held::no;
    const auto open = reinterpret_cast<OpenDisplay>(::dlsym(lib, "XOpenDisplay"));
    const auto root_of = reinterpret_cast<DefaultRootWindow>(::dlsym(lib, "XDefaultRootWindow"));
    const auto query = reinterpret_cast<QueryPointer>(::dlsym(lib, "XQueryPointer"));
    const auto close = reinterpret_cast<CloseDisplay>(::dlsym(lib, "XCloseDisplay"));
    Held held = Held::no;
    if (void* display = open && root_of && query && close ? open(nullptr) : nullptr) {
        unsigned long root = 0, child = 0;
        int root_x = 0, root_y = 0, x = 0, y = 0;
        unsigned int mask = 0;
        if (query(display, root_of(display), &root, &child, &root_x, &root_y, &x, &y, &mask))
            held = (mask & SHIFT_MASK) != 0 ? Held::yes : Held::no;
        close(display);
    }
    // The library stays loaded: it may have registered handlers that outlive the display.
    return held;
}

}  // namespace x11

bool shift_key_held() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return false;
    auto held = x11::_shift_held_directly(display);
    if (held == x11::Held::unsupported) held = x11::_shift_held_through_xlib();
    return held == x11::Held::yes;
}

}  // namespace launcher
