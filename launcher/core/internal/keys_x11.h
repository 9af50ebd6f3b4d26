// How keys_x11.cpp asks the display about Shift, in the steps its tests take one by one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace launcher {
namespace x11 {

// What a query of the pointer's state came to.
enum class Held { yes, no, unsupported };

// A display on this machine, reached through its local socket: "[unix]:N[.S]".
struct LocalDisplay {
    int number = 0;
};
// Nothing for a display elsewhere (a host name, a socket path) or a malformed name.
std::optional<LocalDisplay> _parse_local_display(std::string_view name);

// The cookie for `display_number` on the machine named `host` from an authority file's
// contents. Nothing when no entry matches (the server may let us in without one);
// `unsupported` when the matching entry is of another kind than MIT-MAGIC-COOKIE-1.
struct Cookie {
    bool unsupported = false;
    std::string data;
};
std::optional<Cookie> _find_cookie(std::span<const std::uint8_t> authority, std::string_view host,
                                   int display_number);

// Shift through our own few requests on the local socket; `unsupported` for anything that
// needs the full client library (another host, another kind of authorisation).
Held _shift_held_directly(std::string_view display_name);
// Shift through the system's X client library, loaded for this one question.
Held _shift_held_through_xlib();

}  // namespace x11
}  // namespace launcher
