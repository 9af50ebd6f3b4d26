/*
 * Portable half of the whole-file operations: kind tests, sizes, folder creation, entry removal,
 * path resolution and replacing a file's contents, each passing its paths through system_path. The
 * quiet tests read a status whose error is discarded, so a failure reads as no kind and they
 * answer false. create_folders and replace_file pair std::filesystem calls with sync_folder and
 * sync_file so that new names and contents reach the disk. replace_file writes a sibling from
 * temporary_path first and only then renames it over the target.
 */
#include "files/operations.h"

#include <cstdio>
#include <vector>

#include "files/paths.h"
#include "files/streams.h"

namespace files {

namespace fs = std::filesystem;

namespace {

// What is at `path`, links followed or not; an error gives a status of no kind.
fs::file_status status_of(const fs::path& path) {
    std::error_code ec;
    return fs::status(system_path(path), ec);
}

// Status of the entry itself, a link not followed, so a dangling link still counts as existing.
fs::file_status own_status_of(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(system_path(path), ec);
}

}  // namespace

bool exists_quietly(const fs::path& path) {
    return fs::exists(status_of(path));
}

bool is_regular_quietly(const fs::path& path) {
    return fs::is_regular_file(status_of(path));
}

std::optional<std::uint64_t> sole_file_size(const fs::path& path) {
    std::error_code ec;
    const auto at = system_path(path);
    const auto status = fs::symlink_status(at, ec);
    if (ec || !fs::is_regular_file(status)) return std::nullopt;
    // A count other than one means another name keeps the data alive, so replacing this one frees
    // nothing.
    if (fs::hard_link_count(at, ec) != 1 || ec) return std::nullopt;
    const auto size = fs::file_size(at, ec);
    if (ec) return std::nullopt;
    return size;
}

std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
    std::error_code ec;
    const auto at = system_path(path);
    // Like sole_file_size, without the hard-link test.
    if (!fs::is_regular_file(fs::symlink_status(at, ec)) || ec) return std::nullopt;
    const auto size = fs::file_size(at, ec);
    if (ec) return std::nullopt;
    return size;
}

std::error_code remove_file_in(const fs::path& folder, std::string_view name) {
    // Only a plain name inside `folder` is accepted: "a/b", "..", "" or an embedded NUL fail with
    // invalid_argument.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("/\\") != std::string_view::npos || name.find('\0') != name.npos)
        return std::make_error_code(std::errc::invalid_argument);
    const auto path = folder / path_from_utf8(name);
    std::error_code ec;
    const auto status = fs::symlink_status(system_path(path), ec);
    // Absent, a link, a folder or a special file: nothing is removed and success is returned.
    if (ec || !fs::is_regular_file(status)) return {};
    fs::remove(system_path(path), ec);
    return ec;
}

bool is_folder_quietly(const fs::path& path) {
    return fs::is_directory(status_of(path));
}

std::error_code create_folders(const fs::path& folder) {
    // The folders missing now, deepest first.
    std::vector<fs::path> missing;
    // For "a/b/c" where only "a" exists, `missing` becomes {a/b/c, a/b}; a root is its own parent,
    // which ends the walk.
    for (fs::path at = folder; !at.empty() && !fs::exists(own_status_of(at));
         at = at.parent_path()) {
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    std::error_code ec;
    fs::create_directories(system_path(folder), ec);
    if (ec) return ec;
    // A new folder's name reaches the disk only with the folder above it: without this, a power
    // cut can take the folder, and what was written and flushed inside it, away again.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // Shallowest first: "a" is flushed for a/b, then "a/b" for a/b/c; a relative name without
        // a parent flushes ".".
        if (const auto error = sync_folder(it->parent_path().empty() ? "." : it->parent_path()))
            return error;
    }
    return {};
}

std::error_code remove_entry(const fs::path& path, bool* removed) {
    std::error_code ec;
    const bool gone = fs::remove(system_path(path), ec);
    // False both on failure and when nothing was there to remove.
    if (removed) *removed = gone && !ec;
    return ec;
}

bool is_real_folder_quietly(const fs::path& path) {
    return fs::is_directory(own_status_of(path)) && !is_link_quietly(path);
}

fs::path absolute_path(const fs::path& path) {
    std::error_code ec;
    auto absolute = fs::absolute(path, ec);
    return ec ? path : absolute;
}

fs::path resolved_path(const fs::path& path) {
    std::error_code ec;
    auto resolved = fs::weakly_canonical(path, ec);
    // When resolution fails, the path is only made absolute and tidied of "." and ".." lexically.
    return ec ? absolute_path(path).lexically_normal() : resolved;
}

fs::path read_link(const fs::path& path, std::error_code& error) {
    auto target = fs::read_symlink(system_path(path), error);
    return error ? fs::path() : target;
}

bool is_socket_quietly(const fs::path& path) {
    return fs::is_socket(status_of(path));
}

fs::path temporary_path(const fs::path& path) {
    fs::path temp = path;
    // Appends to the file name itself: "cfg.json" becomes "cfg.json.tmp".
    temp += ".tmp";
    return temp;
}

std::error_code replace_file(const fs::path& path, std::string_view text, Durability durability) {
    const auto temp = temporary_path(path);
    std::error_code ec;
    UniqueFile out = replace_with_new_file(temp, ec);
    if (!out) return ec;
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), out.get()) != text.size())
        ec = errno_error();
    if (!ec) ec = sync_file(out.get());
    // release hands the FILE over so it is closed once; a close error counts only if nothing
    // failed earlier.
    if (std::fclose(out.release()) != 0 && !ec) ec = errno_error();
    // The rename comes only after the contents are flushed, so `path` never names a partly written
    // file.
    if (!ec) fs::rename(system_path(temp), system_path(path), ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(system_path(temp), ignored);
        return ec;
    }
    if (durability == Durability::contents) return {};
    // Flushing the folder above makes the rename itself survive a power cut.
    return sync_folder(path.parent_path());
}

}  // namespace files
