// The job's own operations that its tests and benchmarks call directly.
#pragma once

#include <filesystem>
#include <string>

namespace launcher {

// SHA-256 of a file as 64 lower-case hex characters, read in 1 MiB chunks. Throws
// std::runtime_error with "<description>: <path>".
std::string _hash_file(const std::filesystem::path& path);

}  // namespace launcher
