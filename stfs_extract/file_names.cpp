#include "stfs_extract/internal/file_names.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>

#include "files/text.h"

namespace stfs_extract {
namespace {

// Windows maps these to devices whatever the extension: the part before the first dot counts,
// with its trailing spaces dropped ("nul .txt" is the device too).
bool _is_device_name(std::string_view name) {
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    const std::string folded = files::ascii_lower(base);
    constexpr std::array<std::string_view, 4> FIXED = {"con", "prn", "aux", "nul"};
    for (const auto device : FIXED)
        if (folded == device) return true;
    return folded.size() == 4 && (folded.starts_with("com") || folded.starts_with("lpt")) &&
           folded[3] >= '1' && folded[3] <= '9';
}

}  // namespace

std::string quoted(std::string_view name) {
    return "\u201c" + std::string(name) + "\u201d";
}

std::string quoted_file(std::string_view name) {
    return name.empty() ? std::string("a file") : "the file " + quoted(name);
}

std::optional<std::string> unstorable_name(std::span<const StfsFileEntry> entries,
                                           std::string_view copies_folder, NameRules rules) {
    if (rules != NameRules::windows) return std::nullopt;
    const std::string prefix = "This package cannot be extracted on Windows: ";
    // The copies folder sits beside the files; a file named like it in another case collides.
    std::unordered_map<std::string, std::string_view> first_by_folded;
    if (!copies_folder.empty())
        first_by_folded.emplace(files::ascii_lower(copies_folder), copies_folder);
    for (const auto& entry : entries) {
        if (entry.file_size == 0) continue;  // folder placeholders are never written
        const std::string_view name = entry.name;
        if (name.ends_with('.') || name.ends_with(' '))
            return prefix + "the file name " + quoted(name) +
                   " ends in a dot or a space, which Windows drops.";
        if (_is_device_name(name))
            return prefix + "the file name " + quoted(name) + " is reserved for a device.";
        const auto [it, inserted] = first_by_folded.try_emplace(files::ascii_lower(name), name);
        if (!inserted && it->second != name)
            return prefix + "the file names " + quoted(it->second) + " and " + quoted(name) +
                   " differ only in letter case, which Windows does not tell apart.";
    }
    return std::nullopt;
}

bool is_file_name(std::string_view name) {
    constexpr std::size_t MAX_LENGTH = 40;
    const auto accepted = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '-' || c == ' ';
    };
    return !name.empty() && name.size() <= MAX_LENGTH && name != "." && name != ".." &&
           std::all_of(name.begin(), name.end(), accepted);
}

}  // namespace stfs_extract
