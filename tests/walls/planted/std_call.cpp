// A planted call that the file-system wall must find.
#include <filesystem>

bool planted(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
}
