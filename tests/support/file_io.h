// Whole files in and out for the tests, the fuzz seeds and the benchmarks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace test_support {

// Reads the whole file into `out` (replacing its contents).
std::error_code read_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out);

// Creates or truncates the file and writes `bytes` with one write call where the system allows.
std::error_code write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
std::error_code write_file(const std::filesystem::path& path, std::string_view text);

// Every entry below `root` by its name relative to it (none when nothing is there), links not
// followed, with its bytes, "folder" or "link to <target>": two equal results are trees equal
// byte for byte.
std::map<std::string, std::string> tree_contents(const std::filesystem::path& root);

}  // namespace test_support
