/*
 * Converts between UTF-8 text and paths by copying bytes through std::u8string, and appends a path
 * to a message.
 */
#include "files/paths.h"

namespace files {

std::filesystem::path path_from_utf8(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

std::string with_path(std::string description, const std::filesystem::path& path) {
    // Drops one final period, so "No access." with the path a/b gives "No access: a/b".
    if (description.ends_with('.')) description.pop_back();
    return description + ": " + path_to_utf8(path);
}

}  // namespace files
