/*
 * Checks a package's listing before extraction for names that cannot be stored as separate files,
 * and builds the message shown to the user. unstorable_name walks the entries in order and returns
 * the first problem it meets, so a later entry is judged only when every earlier one passes.
 * quoted and quoted_file wrap names in curly quotes for those messages. Trailing dots, trailing
 * spaces and device names are checked only under the Windows rules.
 */
#include "stfs_extract/internal/file_names.h"

#include <array>
#include <string_view>
#include <unordered_map>

#include "files/paths.h"
#include "files/text.h"

namespace stfs_extract {
namespace {

// Windows maps these to devices whatever the extension: the part before the first dot counts,
// with its trailing spaces dropped ("nul .txt" is the device too).
bool _is_device_name(std::string_view name) {
    // With no dot, find returns npos and substr keeps the whole name; for "com1.tar.gz" the base
    // is "com1".
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    // Folding is ASCII only, so "CON" and "con" both match the list below.
    const std::string folded = files::ascii_lower(base);
    constexpr std::array<std::string_view, 4> FIXED = {"con", "prn", "aux", "nul"};
    for (const auto device : FIXED)
        if (folded == device) return true;
    // The base must be exactly four characters with one digit from 1 to 9, so "lpt3" matches while
    // "com0" and "com10" do not.
    return folded.size() == 4 && (folded.starts_with("com") || folded.starts_with("lpt")) &&
           folded[3] >= '1' && folded[3] <= '9';
}

}  // namespace

std::string quoted(std::string_view name) {
    return "\u201c" + std::string(name) + "\u201d";
}

std::string quoted_file(std::string_view name) {
    // An empty name gives "a file", so a message never shows an empty pair of quotes.
    return name.empty() ? std::string("a file") : "the file " + quoted(name);
}

std::optional<std::string> unstorable_name(std::span<const StfsFileEntry> entries,
                                           std::string_view copies_folder,
                                           const std::filesystem::path& package, NameRules rules) {
    // Every message ends with this, naming the package's path.
    const std::string tail = ": " + files::path_to_utf8(package);
    const std::string prefix = "This package cannot be extracted: ";
    const std::string windows_prefix = "This package cannot be extracted on Windows: ";
    // The console's file system ignores letter case, so a package it wrote never holds two names
    // that differ only in case; folders that ignore case too would mix their files.
    std::unordered_map<std::string, std::string_view> first_by_folded;
    for (const auto& entry : entries) {
        if (entry.file_size == 0) continue;  // folder placeholders are never written
        const std::string_view name = entry.name;
        if (name == "." || name == "..")
            return prefix + "its listing names a file " + quoted(name) +
                   ", which on every system is a folder's name, so this is not the package the "
                   "console wrote. Copy the package from the console again, then extract it once "
                   "more" +
                   tail;
        const std::string folded = files::ascii_lower(name);
        // An empty copies_folder turns this check off; the match ignores case, so a file "Copies"
        // clashes with a folder "copies".
        if (!copies_folder.empty() && folded == files::ascii_lower(copies_folder))
            return prefix + "its file " + quoted(name) + " would take the name of the folder " +
                   quoted(copies_folder) + " that extraction makes for the second copies" + tail;
        // try_emplace keeps the first spelling seen for each folded name. An exact repeat finds
        // the same spelling and passes; only a different spelling is reported, as with "Save.dat"
        // followed by "SAVE.DAT".
        const auto [it, inserted] = first_by_folded.try_emplace(folded, name);
        if (!inserted && it->second != name)
            return prefix + "its listing names the files " + quoted(it->second) + " and " +
                   quoted(name) +
                   ", which differ only in letter case. The console's own file system does not "
                   "tell them apart, so this is not the package the console wrote. Copy the "
                   "package from the console again, then extract it once more" +
                   tail;
        // Under any other rules the checks above are the whole test.
        if (rules != NameRules::windows) continue;
        if (name.ends_with('.') || name.ends_with(' '))
            return windows_prefix + "the file name " + quoted(name) +
                   " ends in a dot or a space, which Windows drops" + tail;
        if (_is_device_name(name))
            return windows_prefix + "the file name " + quoted(name) + " is reserved for a device" +
                   tail;
    }
    // No entry blocks extraction.
    return std::nullopt;
}

}  // namespace stfs_extract
