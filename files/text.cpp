/*
 * Locale-free text helpers: byte-wise ASCII lowercasing, and a readable size whose unit is chosen
 * from a second, reference figure.
 */
#include "files/text.h"

#include <cstdio>
#include <iterator>

namespace files {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string format_size(std::uint64_t bytes, std::uint64_t larger) {
    static constexpr const char* UNITS[] = {"KiB", "MiB", "GiB", "TiB"};
    if (larger < 1024) return std::to_string(bytes) + " bytes";
    double scaled = static_cast<double>(bytes) / 1024;
    double scaled_larger = static_cast<double>(larger) / 1024;
    std::size_t unit = 0;
    // The unit follows larger, not bytes: bytes 1536 with larger 2048 gives "1.5 KiB"; the loop
    // stops at TiB.
    while (scaled_larger >= 1024 && unit + 1 < std::size(UNITS)) {
        scaled /= 1024;
        scaled_larger /= 1024;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %s", scaled, UNITS[unit]);
    return text;
}

}  // namespace files
