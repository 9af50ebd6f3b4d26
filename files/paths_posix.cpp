// Paths and messages on POSIX systems: paths are bytes, and no call limits their length.
#include "files/paths.h"

namespace files {

std::string describe(const std::error_code& error) {
    return error.message();
}

std::string describe(const std::error_code& error, const std::filesystem::path& path) {
    return with_path(error.message(), path);
}

std::filesystem::path system_path(const std::filesystem::path& path) {
    return path;
}

std::filesystem::path short_path(const std::filesystem::path& path) {
    return path;
}

bool write_utf8(std::FILE* stream, std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

}  // namespace files
