// Small text helpers shared by the settings, the payload stamp and the path field.
#pragma once

#include <string_view>

namespace launcher {

inline constexpr std::string_view ASCII_WHITESPACE = " \t\n\r\f\v";

// `s` without any run of the characters in `chars` at either end.
inline std::string_view trim(std::string_view s, std::string_view chars = ASCII_WHITESPACE) {
    const auto first = s.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

}  // namespace launcher
