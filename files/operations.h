// Whole-file operations: kind tests, folders, replacing, copying, reading, listing, removing.
// Each takes its paths through system_path, so a long path works here on every system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace files {

// Whether anything, a regular file or a folder is at `path`, links followed; any error counts as
// no.
bool exists_quietly(const std::filesystem::path& path);
bool is_regular_quietly(const std::filesystem::path& path);
bool is_folder_quietly(const std::filesystem::path& path);

// Whether a socket, or a regular file that this process may run, is at `path`, links followed;
// any error counts as no. On Windows, where running is no permission bit, any regular file runs.
bool is_socket_quietly(const std::filesystem::path& path);
bool is_executable_quietly(const std::filesystem::path& path);

// Whether `path` itself (never what a link there points to) is a symbolic link (on Windows a
// junction too), or a folder that is no link.
bool is_link_quietly(const std::filesystem::path& path);
bool is_real_folder_quietly(const std::filesystem::path& path);

// The size of the regular file at `path` when it is neither a link nor known by another name
// (a hard link): the space that replacing it gives back. Nothing otherwise, or on any error.
std::optional<std::uint64_t> sole_file_size(const std::filesystem::path& path);

// Creates `folder` and the folders above it that are missing, and flushes the folder above each
// one it created, so that their names survive a power cut; an existing folder is fine.
std::error_code create_folders(const std::filesystem::path& folder);

// Removes the file, link (itself) or empty folder at `path`. Nothing there is no error;
// `removed` says whether something went.
std::error_code remove_entry(const std::filesystem::path& path, bool* removed = nullptr);

// The bytes free to this process on the file system holding the existing `path`.
std::error_code free_space(const std::filesystem::path& path, std::uint64_t& available);

// `path` made absolute against the current folder; `path` itself where the system cannot tell.
std::filesystem::path absolute_path(const std::filesystem::path& path);
// `path` with its links resolved as far as they exist; where the system cannot tell, its
// absolute_path, lexically normal.
std::filesystem::path resolved_path(const std::filesystem::path& path);

// What the symbolic link at `path` holds; empty with `error` set when it is none.
std::filesystem::path read_link(const std::filesystem::path& path, std::error_code& error);

// Gives `from` the name `to`, on one file system. A file at `to` is replaced (a link itself,
// never what it points to); a folder moves only where nothing is at `to` (on POSIX an empty
// folder there is replaced too).
std::error_code rename_entry(const std::filesystem::path& from, const std::filesystem::path& to);

// Swaps what `a` and `b` name (files or folders), in one step that no crash can split.
// operation_not_supported where the system or the file system has no such step (Windows, or
// Linux file systems without RENAME_EXCHANGE); nothing has changed then.
std::error_code exchange_entries(const std::filesystem::path& a, const std::filesystem::path& b);

// How much a replace must reach the disk before it counts as done.
enum class Durability {
    // The new contents are on disk before the rename: a crash leaves the old or the new file.
    contents,
    // The rename too: after a power cut the new file is there, never the old one again.
    contents_and_name,
};

// Replaces `path` with a file holding `text`: a temporary file beside it, created anew (a stale
// one or a link there is removed, never written through), flushed, renamed over `path`. Readers
// see the old file or the whole new one; on failure `path` is unchanged and the temporary gone.
std::error_code replace_file(const std::filesystem::path& path, std::string_view text,
                             Durability durability);

// The temporary name beside `path` that replace_file writes before renaming it over `path`.
std::filesystem::path temporary_path(const std::filesystem::path& path);

// A failed step and the file it concerns (for a copy: the source or the destination).
struct PathError {
    std::error_code error;
    std::filesystem::path path;
    explicit operator bool() const { return static_cast<bool>(error); }
};

// Replaces whatever is at `to` (a file or a symbolic link, never what a link points to; a folder
// is left alone and fails) by a copy of the regular file `from`: the bytes go to a temporary file
// beside `to`, created exclusively, which gets the permission bits (`mode`, or the source's; on
// Windows none: nothing is made read-only) and the modification time with its sub-second part,
// reaches the disk, and is then renamed over `to`. Readers of `to` see the old file or the whole
// new one. On failure nothing at `to` has changed and the temporary file is gone; the error names
// `from` when reading failed and `to` otherwise.
PathError copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                              std::optional<std::filesystem::perms> mode = std::nullopt);
// The temporary name beside `to` that copy_file_replacing writes: this process's alone while it
// runs, so a file there is a stale one from a crash.
std::filesystem::path copy_temporary_path(const std::filesystem::path& to);

// Reads the file at `path` into `out` when it is a regular file (a symbolic link to one counts)
// of at most `max_size` bytes. Anything else fails at once, without blocking and without reading
// it: a folder (is_a_directory), a FIFO or a device (invalid_argument), a bigger file
// (file_too_large). `out` is empty on failure.
std::error_code read_regular_file(const std::filesystem::path& path, std::size_t max_size,
                                  std::vector<std::uint8_t>& out);

// The names of the entries in `folder`, "." and ".." left out, at any length of its path (the
// runtime's folder iterator on Windows lists another folder beyond 260 characters). Empty with
// `error` set on failure.
std::vector<std::filesystem::path> list_folder(const std::filesystem::path& folder,
                                               std::error_code& error);

// Removes `path` and, when it is a folder, everything in it, at any length of its path. A
// symbolic link (or another reparse point) is removed itself, never what it points to. Nothing
// at `path` counts as removed; otherwise the first failure is returned.
std::error_code remove_tree(const std::filesystem::path& path);

// Whether the file at `path` can be replaced now, before anything is changed. On Windows a
// running program or a loaded library cannot be, nor a file that another program holds open
// without sharing it: the error says why. Elsewhere a rename replaces a file whoever uses it, so
// nothing stands in the way. Nothing at `path` counts as replaceable.
std::error_code check_replaceable(const std::filesystem::path& path);

// Whether `error` says that another program is using the file (a running program, a loaded
// library, a file locked or open without sharing).
bool means_in_use(const std::error_code& error);

// Whether `error` says that the folder cannot be written here at all (a read-only folder or
// mount, no permission), as opposed to a failure of one file.
bool means_unwritable(const std::error_code& error);

// Whether `error` says that the whole volume is read-only (a read-only mount, a write-protected
// disk), as opposed to one folder that cannot be changed.
bool means_read_only_volume(const std::error_code& error);

// Whether `error`, from renaming or removing a folder, says that another program is using it or
// a file in it. Windows refuses such a folder rename with plain access denied.
bool means_folder_in_use(const std::error_code& error);

// An exclusive advisory lock on a file: flock on POSIX, LockFileEx on Windows. The system drops
// it when the process ends, however it ends.
struct FileLock {
    enum class Outcome {
        held,        // `handle` holds it until unlock_file
        busy,        // another process holds it
        not_a_file,  // a symbolic link, a folder or a special file is at the path
        failed,      // `error` says why
    };
    Outcome outcome = Outcome::failed;
    std::intptr_t handle = -1;
    std::error_code error;
};

// Opens the lock file at `path`, creating it when absent, never truncating it and never
// following a symbolic link there, and takes the lock without waiting.
FileLock lock_file(const std::filesystem::path& path);

// Releases a lock that lock_file gave and closes its file.
void unlock_file(std::intptr_t handle);

}  // namespace files
