// Text helpers that the reader's and the launcher's messages and rules share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace files {

// `text` with the ASCII letters A-Z in lower case and every other byte unchanged: how Windows
// compares names made of ASCII, and how settings words are read in any case.
std::string ascii_lower(std::string_view text);

// `bytes` as a player reads it ("1.5 GiB", "20.0 MiB", "512 bytes"), in the unit that suits
// `larger`, so that two figures given the same `larger` compare at a glance.
std::string format_size(std::uint64_t bytes, std::uint64_t larger);

}  // namespace files
