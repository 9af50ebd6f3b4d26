/*
 * Text helpers for paths a player pastes and for UTF-8. path_from_file_uri and expand_pasted_path
 * turn a file URI or a home-relative path into a plain path. decode_utf8 reads one sequence at a
 * time, and is_utf8 and utf8_to_utf16 are built on it.
 */
#include "text.h"

#include "files/text.h"

namespace launcher {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether `s` begins with `prefix` (written in lower case) in any letter case.
bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && files::ascii_lower(s.substr(0, prefix.size())) == prefix;
}

bool is_utf8(std::string_view s) {
    // Stops at the first step that has no code point; an empty string counts as UTF-8.
    for (std::size_t i = 0; i < s.size();) {
        const auto step = decode_utf8(s, i);
        if (!step.code_point) return false;
        i += step.length;
    }
    return true;
}

}  // namespace

std::optional<std::string> path_from_file_uri(std::string_view uri, Platform platform) {
    constexpr std::string_view SCHEME = "file://";
    if (!starts_with_ignoring_case(uri, SCHEME)) return std::nullopt;
    const std::string_view rest = uri.substr(SCHEME.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    // The host must be exactly "localhost" in any letter case, not merely start with it: the size
    // check rules out "localhostx".
    const bool local =
        host.empty() || (host.size() == 9 && starts_with_ignoring_case(host, "localhost"));
    if (!local && platform != Platform::windows) return std::nullopt;
    std::string path;
    const std::string_view encoded = rest.substr(slash);
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            path += encoded[i];
            continue;
        }
        // A '%' needs two hex digits after it. "%2F" gives '/', while "%zz", or a "%4" at the very
        // end, rejects the whole URI.
        const int hi = i + 2 < encoded.size() ? hex_value(encoded[i + 1]) : -1;
        const int lo = hi >= 0 ? hex_value(encoded[i + 2]) : -1;
        if (lo < 0) return std::nullopt;
        path += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (path.find('\0') != std::string::npos || !is_utf8(path)) return std::nullopt;
    if (platform != Platform::windows) return path;
    // "/C:/x" is the drive path "C:/x"; a host names a share.
    if (!local)
        path = "//" + std::string(host) + path;
    else if (path.size() >= 3 && path[2] == ':' &&
             ((path[1] >= 'A' && path[1] <= 'Z') || (path[1] >= 'a' && path[1] <= 'z')))
        path.erase(0, 1);
    for (auto& c : path)
        if (c == '/') c = '\\';
    return path;
}

std::string expand_pasted_path(std::string_view path, std::string_view home, Platform platform) {
    // Only a leading "~/" is expanded, and only when the home is known. A bare "~" or "~user/"
    // falls through to the URI check.
    if (path.substr(0, 2) == "~/" && !home.empty()) {
        const char separator = platform == Platform::windows ? '\\' : '/';
        std::string out(home);
        if (out.back() != '/' && out.back() != '\\') out += separator;
        for (const char c : path.substr(2)) out += c == '/' ? separator : c;
        return out;
    }
    if (auto uri_path = path_from_file_uri(path, platform)) return *uri_path;
    return std::string(path);
}

Utf8Step decode_utf8(std::string_view s, std::size_t pos) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[pos + k]); };
    const unsigned char lead = byte(0);
    std::size_t length;
    char32_t cp;
    // The lead byte fixes the length and the bits it contributes: 110xxxxx means two bytes,
    // 1110xxxx three, 11110xxx four. A stray continuation byte, or a lead of 0xF8 and above, is
    // malformed.
    if (lead < 0x80) return {lead, 1};
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07u;
    } else {
        return {std::nullopt, 1};
    }
    // A sequence cut off by the end of the input takes one byte, so decoding resumes right after
    // the lead.
    if (s.size() - pos < length) return {std::nullopt, 1};
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return {std::nullopt, 1};
        cp = (cp << 6) | (byte(k) & 0x3Fu);
    }
    // Overlong forms are rejected by the least code point each length may carry. C0 80 decodes to
    // 0 in two bytes, which is below 0x80, so it fails and takes both bytes.
    static constexpr char32_t MIN_FOR_LENGTH[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN_FOR_LENGTH[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        return {std::nullopt, length};
    return {cp, length};
}

std::u16string utf8_to_utf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto step = decode_utf8(s, i);
        char32_t cp = step.code_point.value_or(0xFFFD);
        // Code points above U+FFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, which
        // gives 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += step.length;
    }
    return out;
}

}  // namespace launcher
