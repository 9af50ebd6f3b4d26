// Whole files in and out for the tests, the fuzz seeds and the benchmarks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace test_support {

// Reads the whole file into `out` (replacing its contents).
std::error_code read_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out);

// Creates or truncates the file and writes `bytes` with one write call where the system allows.
std::error_code write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
std::error_code write_file(const std::filesystem::path& path, std::string_view text);

}  // namespace test_support
