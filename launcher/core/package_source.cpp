/*
 * Finds and opens the player's game package in a source path and words every outcome for the
 * player. open_game_package asks fatx::find_packages what the source is. A package file is opened
 * directly. Packages found in console storage or folders are checked in turn by the SHA-256 of
 * their default.xex against the expected digest. The first match is returned; otherwise the notes
 * and counters gathered for each package choose which error text is thrown. selected_text runs the
 * same search only to build a status line, and falls back to the plain text on any exception.
 */
#include "package_source.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>

#include "fatx/console_storage.h"
#include "files/files.h"
#include "game_files.h"
#include "sha256.h"

namespace launcher {
namespace {

const char* const SELECTED_TEXT =
    "Package selected. Click \u201CExtract Game Data\u201D once before playing.";

// The value is printed as eight upper-case hex digits, padded with zeros; 255 gives "000000FF".
// Nine bytes hold the eight digits and the terminator.
std::string hex8(std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

std::string kind_of(std::uint32_t content_type) {
    // Known content types get a readable phrase; any other value is shown by number through hex8.
    static const std::map<std::uint32_t, std::string> KINDS = {
        {0x00000001, "a saved game"},      {0x00000002, "an add-on"},
        {0x000D0000, "an arcade game"},    {0x00080000, "a game demo"},
        {0x00010000, "a gamer profile"},   {0x00020000, "a gamer picture"},
        {0x00030000, "a theme"},           {0x00090000, "a video"},
        {0x00004000, "an installed disc"}, {0x00007000, "a game on demand"},
    };
    const auto found = KINDS.find(content_type);
    return found != KINDS.end() ? found->second : "content of type " + hex8(content_type);
}

std::string source_text(const fatx::Findings& findings) {
    return files::path_to_utf8(findings.origin);
}

// The entry's whole data is read into memory and hashed, and the digest is returned as hex text
// for comparison with the expected one.
std::string digest_of(const stfs_extract::StfsPackage& package,
                      const stfs_extract::StfsFileEntry& entry) {
    Sha256 sha;
    const auto bytes = package.read_file_data(entry.start_block, entry.file_size, entry.name);
    sha.update(bytes.data(), bytes.size());
    return sha.hex_digest();
}

}  // namespace

// Only the first 12 characters of each digest are shown; substr takes a shorter digest whole.
std::string mismatch_text(std::string_view got, std::string_view expected) {
    return "This package's default.xex doesn't match the exact XBLA version this launcher was "
           "built and tested against (got " +
           std::string(got.substr(0, 12)) + "..., expected " + std::string(expected.substr(0, 12)) +
           "...). It may be a different region/revision or a corrupted file - the game likely "
           "wouldn't run correctly, so nothing was kept.";
}

GamePackage open_game_package(const std::filesystem::path& source,
                              std::string_view expected_sha256) {
    const auto findings = fatx::find_packages(source);
    // A package file is opened as it stands, without the digest check applied to found packages,
    // and its own file name is kept for the marker.
    if (findings.place == fatx::Place::package_file)
        return {stfs_extract::StfsPackage(source), files::path_to_utf8(source.filename())};

    std::vector<std::string> lines;  // what was found, and why it is not the game
    std::optional<std::string> other_revision;
    std::optional<std::string> unreadable;  // the first candidate's own message
    std::size_t candidates = 0;             // arcade games, and what cannot be read
    std::size_t revisions = 0;              // of them, other revisions of the game
    for (const auto& found : findings.packages) {
        const std::string name = found.summary.display_name.empty()
                                     ? found.inner_path
                                     : "\u201C" + found.summary.display_name + "\u201D";
        const std::string where =
            found.profile.empty() ? "" : ", in the profile folder " + found.profile;
        const auto line = [&](const std::string& why) {
            lines.push_back("\u2022 " + name + " (" + kind_of(found.summary.content_type) + where +
                            "): " + why);
        };
        // An unreadable package counts as a candidate, since it might be the game; only the first
        // such message is kept.
        if (!found.problem.empty()) {
            ++candidates;
            if (!unreadable) unreadable = found.problem;
            lines.push_back("\u2022 " + found.inner_path + where + ": it cannot be read");
            continue;
        }
        // Readable packages of another content type are listed but never counted as candidates.
        if (found.summary.content_type != fatx::ARCADE_TITLE) {
            line("not an arcade game");
            continue;
        }
        ++candidates;
        try {
            stfs_extract::StfsPackage package(found.path_text, fatx::open_found(found));
            const auto& entries = package.list_files();
            // default.xex must sit at the package root (path_indicator -1) and be non-empty; a
            // zero-size entry counts as absent.
            const auto xex = std::find_if(entries.begin(), entries.end(), [](const auto& e) {
                return e.name == XEX_NAME && e.path_indicator == -1 && e.file_size > 0;
            });
            if (xex == entries.end()) {
                line("it holds no default.xex");
                continue;
            }
            const std::string digest = digest_of(package, *xex);
            // The first package that matches wins, so among several identical copies the one found
            // first is taken.
            if (digest == expected_sha256) {
                // The file name is the last component of the inner path, and a path without '/' is
                // used whole.
                const auto slash = found.inner_path.rfind('/');
                return {std::move(package), slash == std::string::npos
                                                ? found.inner_path
                                                : found.inner_path.substr(slash + 1)};
            }
            // Only the first other digest is kept for the message, while revisions counts them
            // all.
            if (!other_revision) other_revision = digest;
            ++revisions;
            line("another revision of the game");
        } catch (const stfs_extract::StfsError& error) {
            if (!unreadable) unreadable = error.what();
            line("it cannot be read");
        }
    }
    const std::string where = fatx::where_found(findings.place);
    // Error texts are tried in this order: nothing in a folder, nothing on storage, a single
    // damaged candidate, only other revisions, and otherwise the full list.
    if (findings.packages.empty() && findings.place == fatx::Place::folder)
        throw std::runtime_error("No package was found in the folder or the folders inside it: " +
                                 source_text(findings));
    if (findings.packages.empty())
        throw std::runtime_error("No package was found " + where +
                                 ". On the console, copy the game to it in the Storage menu "
                                 "first, then pick it here again: " +
                                 source_text(findings));
    // One candidate only, and it is damaged: its own message says what to do.
    if (candidates == 1 && unreadable) throw std::runtime_error(*unreadable);
    // Only other revisions of the game: the revision text, as for a package file.
    if (other_revision && revisions == candidates)
        throw std::runtime_error(mismatch_text(*other_revision, expected_sha256));
    // Example: a theme plus one other revision gives candidates 1 and revisions 1, so the revision
    // text is thrown above. This list is reached only when the reasons are mixed or a package
    // lacks default.xex.
    std::string text = "None of the packages found " + where + " is the game:";
    for (const auto& line : lines) text += "\n" + line;
    throw std::runtime_error(text +
                             "\nCopy the game itself from the console: " + source_text(findings));
}

std::string plain_selected_text() {
    return SELECTED_TEXT;
}

std::string selected_text(const std::filesystem::path& source) {
    try {
        const auto findings = fatx::find_packages(source);
        // A package file needs no search, so the plain text is enough.
        if (findings.place == fatx::Place::package_file) return SELECTED_TEXT;
        std::vector<std::string> names;
        for (const auto& found : findings.packages) {
            // Only readable arcade titles are named, and repeated display names count once.
            if (found.problem.empty() && found.summary.content_type == fatx::ARCADE_TITLE &&
                std::find(names.begin(), names.end(), found.summary.display_name) == names.end())
                names.push_back(found.summary.display_name);
        }
        const std::string where = fatx::where_found(findings.place);
        // Example: two copies of one game give one name and the "Found" text, while two different
        // games give the count text.
        if (names.size() == 1)
            return "Found \u201C" + names.front() + "\u201D " + where +
                   ". Click \u201CExtract Game Data\u201D once before playing.";
        if (names.empty())
            return "No arcade game found " + where +
                   ". Click \u201CExtract Game Data\u201D to "
                   "see what is there.";
        return "Found " + std::to_string(names.size()) + " arcade games " + where +
               ". Click \u201CExtract Game Data\u201D to take the one this launcher plays.";
    } catch (const std::exception&) {
        // The job says what is wrong, with the remedy, when Extract is clicked.
        return SELECTED_TEXT;
    }
}

}  // namespace launcher
