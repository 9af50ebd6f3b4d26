// Small text helpers: trimming (settings, payload stamp, path field), pasted path forms and the
// one UTF-8 decoder.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform_constants.h"

namespace launcher {

inline constexpr std::string_view ASCII_WHITESPACE = " \t\n\r\f\v";

// What a player can do when the launcher's folder cannot be written to.
inline constexpr std::string_view UNWRITABLE_FOLDER_ADVICE =
    "Move the launcher's folder to one you can write to (a Games folder in your home or "
    "Documents, for example) and start it there.";

// `s` without any run of the characters in `chars` at either end.
inline std::string_view trim(std::string_view s, std::string_view chars = ASCII_WHITESPACE) {
    const auto first = s.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

// The local path a `file://` URI names (host empty or "localhost"; on Windows any other host
// gives a UNC path), percent escapes decoded; nothing when `uri` is no such URI or decodes to
// a NUL or to bytes that are not UTF-8. Windows paths come with backslashes.
std::optional<std::string> path_from_file_uri(std::string_view uri, Platform platform);

// A path as a file manager or a shell hands it over, made plain: a leading "~/" becomes `home`
// (when known), a `file://` URI its path. Anything else comes back unchanged.
std::string expand_pasted_path(std::string_view path, std::string_view home, Platform platform);

// One step of UTF-8 decoding: the code point, or nothing when the bytes are not a valid
// sequence (bad lead or continuation byte, overlong form, surrogate, above U+10FFFF), and how
// many bytes the step takes (1 for a malformed lead or continuation, the whole sequence else).
struct Utf8Step {
    std::optional<char32_t> code_point;
    std::size_t length;
};

// Decodes the sequence starting at `pos` (< s.size()).
Utf8Step decode_utf8(std::string_view s, std::size_t pos);

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::u16string utf8_to_utf16(std::string_view utf8);

}  // namespace launcher
