// Small checked file helpers shared by the reader and the launcher.
// Errors come back as std::error_code; callers compose "<description>: <path>" with describe().
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace files {

// UTF-8 text to a path, without the ANSI code page that the narrow constructor assumes on Windows.
std::filesystem::path path_from_utf8(std::string_view utf8);

// A path as UTF-8 text (on POSIX: its bytes unchanged).
std::string path_to_utf8(const std::filesystem::path& path);

// "<system description>: <path>", the same wording on every standard library. A Windows text
// that has a place for the file's name ("%1") gets the path there instead.
std::string describe(const std::error_code& error, const std::filesystem::path& path);

// The system's description of `error` alone. Windows' own texts come without their "%1"
// placeholders and without their trailing line break.
std::string describe(const std::error_code& error);

// "<description>: <path>", the description without a final period (Windows ends its texts in
// one, which would stand before the colon).
std::string with_path(std::string description, const std::filesystem::path& path);

// Whether anything, or a regular file, is at `path`; any error counts as no.
bool exists_quietly(const std::filesystem::path& path);
bool is_regular_quietly(const std::filesystem::path& path);

// Reads the whole file into `out` (replacing its contents).
std::error_code read_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out);

// Creates or truncates the file and writes `bytes` with one write call where the system allows.
std::error_code write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
std::error_code write_file(const std::filesystem::path& path, std::string_view text);

// The temporary name beside `path` that replace_file_atomically and replace_file_durably write
// before renaming it over `path`.
std::filesystem::path temporary_path(const std::filesystem::path& path);

// Writes a temporary file beside `path`, flushes it to disk, then renames it over `path`,
// so readers see either the old or the new contents, never a truncated file.
std::error_code replace_file_atomically(const std::filesystem::path& path, std::string_view text);

// A std::FILE that closes itself.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// Opens `path` with an fopen `mode` ("rb", "wb"), through the wide API on Windows; null on
// failure with errno set.
UniqueFile open_file(const std::filesystem::path& path, const char* mode);

// Creates `path` as a new, empty regular file open for writing ("wb"). Fails (file_exists)
// when anything is there already, a symbolic link included, which is never followed. Null with
// `error` set on failure.
UniqueFile create_new_file(const std::filesystem::path& path, std::error_code& error);

// Replaces whatever is at `path` (a file or a symbolic link, never what a link points to; a
// folder is left alone and fails) by a new, empty regular file open for writing.
UniqueFile replace_with_new_file(const std::filesystem::path& path, std::error_code& error);

// Forces the file's written bytes to disk (fflush, then fsync or FlushFileBuffers).
std::error_code sync_file(std::FILE* file);

// `path` as the wide API accepts it at any length: on Windows a long path becomes absolute with
// the "\\?\" prefix; anything else is returned unchanged.
std::filesystem::path system_path(const std::filesystem::path& path);

// On Windows, the short (8.3) form of the existing `path` (in the "\\?\" form where the path needs
// it, as system_path gives it), for calls that refuse long or unusual names; `path` as
// system_path gives it where the volume keeps no short names or the call fails. Elsewhere `path`
// unchanged.
std::filesystem::path short_path(const std::filesystem::path& path);

// On Windows, replaces argc and argv by the wide command line in UTF-8 (the narrow one is in the
// ANSI code page, which loses characters); elsewhere leaves them alone. The new argv lives until
// the process ends.
void utf8_arguments(int& argc, char**& argv);

}  // namespace files

namespace files {

// The error a ReadOnlyFile reports for a FIFO, a device or a socket: "Not a regular file".
std::error_code not_a_regular_file();

// A regular file open for positioned reads. Opening never blocks (a FIFO fails at once) and
// accepts nothing but a regular file: a folder fails with is_a_directory, anything else with
// not_a_regular_file(). Links to a regular file are followed.
class ReadOnlyFile {
  public:
    ReadOnlyFile() = default;
    ~ReadOnlyFile();
    ReadOnlyFile(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // Empty (is_open() false) with `error` set on failure.
    static ReadOnlyFile open(const std::filesystem::path& path, std::error_code& error);

    bool is_open() const { return handle_ != INVALID; }
    // The length when opened.
    std::uint64_t size() const { return size_; }
    // Reads up to out.size() bytes at `offset` into `out`; `got` is less only at the end of file.
    std::error_code read_at(std::uint64_t offset, std::span<std::uint8_t> out,
                            std::size_t& got) const;
    // The system's handle (a file descriptor, or a HANDLE on Windows).
    std::intptr_t native_handle() const { return handle_; }

  private:
    static constexpr std::intptr_t INVALID = -1;
    std::intptr_t handle_ = INVALID;
    std::uint64_t size_ = 0;
};

// Makes `length` bytes of `out` from `out_offset` share the storage of `in` from `in_offset`,
// where the file system shares extents. Offsets and length must be multiples of its block size.
// False when the system refuses (other file systems, other platforms); `out` is then unchanged.
bool clone_range(const ReadOnlyFile& in, std::uint64_t in_offset, std::FILE* out,
                 std::uint64_t out_offset, std::uint64_t length);

// Makes the empty file `out` share all the storage of the file at `from`; false when refused.
bool clone_file(const std::filesystem::path& from, std::FILE* out);

// Writes out the file's buffer and starts writing its bytes to disk without waiting for them, so
// that a later sync_path finds little left to do (where the system offers no such call, only
// the buffer is written). A failure of either is returned: the file is then short.
std::error_code start_writeback(std::FILE* file);

// Forces the contents of the regular file at `path` to disk (opened anew, links not followed).
std::error_code sync_path(const std::filesystem::path& path);

// Forces a folder's entries (names created, renamed or removed in it) to disk. Windows offers
// no such flush and its file systems journal names, so there it does nothing.
std::error_code sync_folder(const std::filesystem::path& folder);

}  // namespace files

namespace files {

// Moves the file's position to `offset` (past 4 GiB too), after writing out what is buffered.
std::error_code seek_to(std::FILE* file, std::uint64_t offset);

}  // namespace files

namespace files {

// Replaces `path` with a file holding `text` so that it survives a power cut: a temporary file
// beside it, created anew (never through a link), flushed, renamed over `path`, and the folder
// flushed. Readers see the old file or the whole new one.
std::error_code replace_file_durably(const std::filesystem::path& path, std::string_view text);

}  // namespace files

namespace files {

// Writes out everything the file system holding `folder` has pending, in one go (one journal
// commit where a file flush each would cost one); false where the system offers no such call.
// A hint before many sync_path calls, which then find little left to do.
bool sync_file_system(const std::filesystem::path& folder);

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

}  // namespace files

namespace files {

// The names of the entries in `folder`, "." and ".." left out, at any length of its path (the
// runtime's folder iterator on Windows lists another folder beyond 260 characters). Empty with
// `error` set on failure.
std::vector<std::filesystem::path> list_folder(const std::filesystem::path& folder,
                                               std::error_code& error);

// Removes `path` and, when it is a folder, everything in it, at any length of its path. A
// symbolic link (or another reparse point) is removed itself, never what it points to. Nothing
// at `path` counts as removed; otherwise the first failure is returned.
std::error_code remove_tree(const std::filesystem::path& path);

}  // namespace files

namespace files {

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

}  // namespace files

namespace files {

// Writes the UTF-8 `text` to `stream`: to a Windows console as wide text (through the console's
// code page anything outside ASCII would come out garbled), anywhere else as its bytes. False
// when the write failed.
bool write_utf8(std::FILE* stream, std::string_view text);

}  // namespace files
