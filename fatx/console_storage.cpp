/*
 * Finds Xbox 360 content packages from a path the player gives, which may be a USB stick's Data
 * files, a console drive image or device, a plain folder or a single package file. find_packages
 * tries these in that order and returns Findings naming the kind of place and each package found.
 * For sticks and drives, the files become one Medium, a Volume reads the FATX tree, and
 * walk_content reads each package header under Content, keeping its byte source. A folder search
 * keeps only paths, and open_found reopens them when one is chosen.
 */
#include "fatx/console_storage.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "files/files.h"
#include "volume.h"

namespace fatx {
namespace {

// A console drive without a partition table keeps its content partition here, to the end.
constexpr std::uint64_t DRIVE_CONTENT_OFFSET = 0x130EB0000;
// Every Data file between Data0001 and the last must be exactly this size, or open_stick reports
// the stick as cut short.
constexpr std::uint64_t DATA_FILE_BYTES = 0x40000000;
// has_boot_sector_at needs this many bytes from the offset; open_stick needs Data0001 to be larger
// than this.
constexpr std::uint64_t BOOT_SECTOR_BYTES = 0x1000;
// open_stick tries numbers 1 to 9999 only, so it never looks for a five-digit name such as
// Data10000.
constexpr std::size_t MAX_DATA_FILES = 10000;

// ASCII case only, as the names' other rules (the locale plays no part).
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && files::ascii_lower(a) == files::ascii_lower(b);
}

// "Data" in any ASCII case, then four digits: "data0003" passes, and "Data003" fails on length.
bool is_data_file_name(const std::string& name) {
    return name.size() == 8 && equal_ignoring_case(name.substr(0, 4), "Data") &&
           std::all_of(name.begin() + 4, name.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Eight hex digits in either case, used to spot the title and type levels of a Content path.
bool is_hex_name(const std::string& name) {
    return name.size() == 8 && std::all_of(name.begin(), name.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c));
           });
}

bool is_file(const std::filesystem::path& path) {
    return files::is_regular_quietly(path);
}

// `name` in `folder`, in whatever case the file system shows it.
std::optional<std::filesystem::path> child(const std::filesystem::path& folder,
                                           std::string_view name) {
    // The exact name is tried first to avoid a listing. Otherwise the first entry in listing order
    // that matches ignoring case wins. A listing error is ignored and ends in nullopt.
    if (files::exists_quietly(folder / name)) return folder / name;
    std::error_code ec;
    for (const auto& entry : files::list_folder(folder, ec)) {
        if (equal_ignoring_case(files::path_to_utf8(entry), name)) return folder / entry;
    }
    return std::nullopt;
}

// The stick's Xbox360 folder, for any of the ways a player may point at it.
std::optional<std::filesystem::path> stick_folder(const std::filesystem::path& source) {
    // A folder counts if it holds a regular file Data0001, or holds an Xbox360 folder (any case)
    // that does.
    if (files::is_folder_quietly(source)) {
        if (child(source, "Data0001") && is_file(*child(source, "Data0001"))) return source;
        if (const auto inner = child(source, "Xbox360")) {
            if (const auto data = child(*inner, "Data0001"); data && is_file(*data)) return inner;
        }
        return std::nullopt;
    }
    // A path to any Data file stands for its folder. A bare name has an empty parent, so "." is
    // searched.
    if (is_data_file_name(files::path_to_utf8(source.filename()))) {
        const auto folder =
            source.parent_path().empty() ? std::filesystem::path(".") : source.parent_path();
        if (const auto data = child(folder, "Data0001"); data && is_file(*data)) return folder;
    }
    return std::nullopt;
}

// Pads to four digits: 7 gives "Data0007", while 12345 gives "Data12345" with no padding.
std::string data_file_name(std::size_t number) {
    std::string digits = std::to_string(number);
    return "Data" + std::string(digits.size() < 4 ? 4 - digits.size() : 0, '0') + digits;
}

// Origin "/mnt/usb" and inner "Content/A/B/C/F" give "/mnt/usb (Content/A/B/C/F)".
std::string path_text_of(const std::filesystem::path& origin, const std::string& inner) {
    return files::path_to_utf8(origin) + " (" + inner + ")";
}

// Content/<profile>/<title>/<type>/<file> on a FATX volume, headers only.
void walk_content(const Volume& volume, const std::filesystem::path& origin,
                  std::vector<FoundPackage>& found) {
    // The root's Content folder may be in any case. With none, nothing is added to `found`.
    const auto top = volume.list("");
    const auto content = std::find_if(top.begin(), top.end(), [](const auto& e) {
        return e.folder && equal_ignoring_case(e.name, "Content");
    });
    if (content == top.end()) return;
    const std::string base = content->name;
    // Sorts a copy by byte order of name, so packages come out in the same order on every run.
    const auto by_name = [](auto entries) {
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.name < b.name; });
        return entries;
    };
    for (const auto& profile : by_name(volume.list(base))) {
        // The first three levels keep only folders and the fourth only files, so anything at
        // another depth is never listed.
        if (!profile.folder) continue;
        const std::string p = base + "/" + profile.name;
        for (const auto& title : by_name(volume.list(p))) {
            if (!title.folder) continue;
            const std::string t = p + "/" + title.name;
            for (const auto& type : by_name(volume.list(t))) {
                if (!type.folder) continue;
                const std::string y = t + "/" + type.name;
                for (const auto& file : by_name(volume.list(y))) {
                    if (file.folder) continue;
                    FoundPackage package;
                    package.inner_path = y + "/" + file.name;
                    package.profile = profile.name;
                    package.path_text = path_text_of(origin, package.inner_path);
                    // A file whose header read_summary rejects is dropped. One that throws is kept
                    // with its message and no bytes, so open_found rethrows that message.
                    try {
                        package.bytes = volume.open(file, package.inner_path);
                        const auto summary = stfs_extract::read_summary(*package.bytes);
                        if (!summary) continue;
                        package.summary = *summary;
                    } catch (const stfs_extract::StfsError& error) {
                        // Listed with its fault: the player should hear why it was passed over.
                        package.problem = error.what();
                        package.bytes.reset();
                    }
                    found.push_back(std::move(package));
                }
            }
        }
    }
}

// Data files are gathered from Data0001 upward until the first missing number, so a gap ends the
// stick there.
Findings open_stick(const std::filesystem::path& folder) {
    Findings findings{Place::usb_stick, folder, {}};
    std::vector<std::filesystem::path> paths;
    for (std::size_t n = 1; n < MAX_DATA_FILES; ++n) {
        const auto path = child(folder, data_file_name(n));
        if (!path || !is_file(*path)) break;
        paths.push_back(*path);
    }
    auto medium = std::make_shared<const Medium>(paths);
    const auto& pieces = medium->pieces();
    // Every Data file after Data0001 is full but the last: a short one was cut in the copy.
    for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
        if (pieces[i].file.size() != DATA_FILE_BYTES) {
            throw stfs_extract::StfsDamage(
                stfs_extract::Fault::incomplete,
                storage_message(true,
                                "its file “" + files::path_to_utf8(pieces[i].path.filename()) +
                                    "” is cut short",
                                folder));
        }
    }
    // Data0001 is checked on its own, since it must only be larger than the boot sector.
    const std::uint64_t first = pieces.front().file.size();
    if (first <= BOOT_SECTOR_BYTES)
        throw stfs_extract::StfsDamage(
            stfs_extract::Fault::incomplete,
            storage_message(true, "its file “Data0001” is cut short", folder));
    // Data0001 holds the boot sector and the allocation table, and nothing else.
    const Volume volume(medium, 0, 0, first - BOOT_SECTOR_BYTES, folder, "Data");
    walk_content(volume, folder, findings.packages);
    return findings;
}

// Place is drive for a regular file and drive_device for anything else, such as a device opened by
// path.
Findings open_image(const std::filesystem::path& path, std::uint64_t offset) {
    // Opened, yet no regular file: the drive itself.
    Findings findings{
        files::is_regular_quietly(path) ? Place::drive : Place::drive_device, path, {}};
    auto medium = std::make_shared<const Medium>(std::vector<std::filesystem::path>{path});
    // The volume runs from the offset to the end of the medium.
    const Volume volume(medium, offset, medium->size() - offset, 0, path, "");
    walk_content(volume, path, findings.packages);
    return findings;
}

// Any failure to open, too small a size or a short read returns false, so find_packages moves on
// to its next guess.
bool has_boot_sector_at(const std::filesystem::path& path, std::uint64_t offset) {
    std::error_code ec;
    // A console drive may be given as the device itself.
    const auto file = files::ReadOnlyFile::open_file_or_drive(path, ec);
    if (ec || file.size() < offset + BOOT_SECTOR_BYTES) return false;
    std::array<std::uint8_t, 4> magic{};
    std::size_t got = 0;
    if (file.read_at(offset, magic, got) || got < magic.size()) return false;
    return std::string_view(reinterpret_cast<const char*>(magic.data()), 4) == "XTAF";
}

// Regular files below `folder`, with their paths inside it, within the limits; links are
// neither followed nor taken.
void collect_files(const std::filesystem::path& folder, const std::vector<std::string>& inside,
                   const SearchLimits& limits, std::size_t& seen,
                   std::vector<std::pair<std::filesystem::path, std::vector<std::string>>>& out) {
    // Listing errors are ignored and give an empty folder. Names are sorted so the limits cut the
    // same entries on every run.
    std::error_code ec;
    auto names = files::list_folder(folder, ec);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        // `seen` counts every entry across the whole walk, links and skipped kinds included. Once
        // past the limit, each later entry at every level returns at once.
        if (++seen > limits.entries) return;
        const auto path = folder / name;
        if (files::is_link_quietly(path)) continue;
        auto parts = inside;
        parts.push_back(files::path_to_utf8(name));
        if (files::is_real_folder_quietly(path)) {
            // `inside` holds the current folder's depth. With depth 2, files up to two folders
            // below the top are taken, and folders at the second level are not entered.
            if (static_cast<int>(inside.size()) < limits.depth)
                collect_files(path, parts, limits, seen, out);
        } else if (files::is_regular_quietly(path)) {
            out.emplace_back(path, std::move(parts));
        }
    }
}

void search_folder(const std::filesystem::path& folder, const SearchLimits& limits,
                   Findings& findings) {
    std::size_t seen = 0;
    std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> candidates;
    collect_files(folder, {}, limits, seen, candidates);
    // Each candidate is opened and its header read here. Unlike walk_content, faulty files are
    // dropped silently.
    for (const auto& [path, parts] : candidates) {
        std::optional<stfs_extract::PackageSummary> summary;
        try {
            summary = stfs_extract::read_summary(*stfs_extract::open_file_source(path));
        } catch (const stfs_extract::StfsError&) {
            continue;  // unreadable: not one we can offer
        }
        if (!summary) continue;
        FoundPackage package;
        for (const auto& part : parts)
            package.inner_path += (package.inner_path.empty() ? "" : "/") + part;
        // <profile>/<title>/<type>/<file>, as the console lays its Content folder out.
        if (parts.size() >= 4 && is_hex_name(parts[parts.size() - 2]) &&
            is_hex_name(parts[parts.size() - 3]))
            package.profile = parts[parts.size() - 4];
        package.path_text = files::path_to_utf8(path);
        package.file = path;  // opened again when chosen: a folder may hold thousands
        package.summary = *summary;
        findings.packages.push_back(std::move(package));
    }
}

}  // namespace

// Bytes kept from a stick, drive or single file come first. A recorded fault is thrown again, and
// only folder finds are opened anew.
std::shared_ptr<const stfs_extract::ByteSource> open_found(const FoundPackage& package) {
    if (package.bytes) return package.bytes;
    if (!package.problem.empty()) throw stfs_extract::StfsError(package.problem);
    return stfs_extract::open_file_source(package.file);
}

// package_file gets an empty phrase, as does any value the switch does not list.
std::string where_found(Place place) {
    switch (place) {
        case Place::usb_stick:
            return "on your console's USB stick";
        case Place::drive:
            return "on the console drive image";
        case Place::drive_device:
            return "on the console drive";
        case Place::folder:
            return "in the folder";
        case Place::package_file:
            break;
    }
    return "";
}

// Order matters: a stick folder is also a folder, so it is tried first. A drive is looked for at
// offset 0 before the content offset, and a single package comes last.
Findings find_packages(const std::filesystem::path& source, const SearchLimits& limits) {
    if (const auto folder = stick_folder(source)) return open_stick(*folder);
    if (files::is_folder_quietly(source)) {
        Findings findings{Place::folder, source, {}};
        search_folder(source, limits, findings);
        return findings;
    }
    if (has_boot_sector_at(source, 0)) return open_image(source, 0);
    if (has_boot_sector_at(source, DRIVE_CONTENT_OFFSET))
        return open_image(source, DRIVE_CONTENT_OFFSET);
    Findings findings{Place::package_file, source, {}};
    // The opened bytes are kept, so choosing this package needs no second open. A file that is no
    // package, or that fails to read, leaves the findings empty.
    try {
        auto bytes = stfs_extract::open_file_source(source);
        if (const auto summary = stfs_extract::read_summary(*bytes)) {
            FoundPackage package;
            package.inner_path = files::path_to_utf8(source.filename());
            package.path_text = files::path_to_utf8(source);
            package.summary = *summary;
            package.file = source;
            package.bytes = std::move(bytes);
            findings.packages.push_back(std::move(package));
        }
    } catch (const stfs_extract::StfsError&) {
        // The reader says why when it opens the file.
    }
    return findings;
}

}  // namespace fatx
