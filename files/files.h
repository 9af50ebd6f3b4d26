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

// "<system description>: <path>", the same wording on every standard library.
std::string describe(const std::error_code& error, const std::filesystem::path& path);

// Whether anything, or a regular file, is at `path`; any error counts as no.
bool exists_quietly(const std::filesystem::path& path);
bool is_regular_quietly(const std::filesystem::path& path);

// Reads the whole file into `out` (replacing its contents).
std::error_code read_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out);

// Creates or truncates the file and writes `bytes` with one write call where the system allows.
std::error_code write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
std::error_code write_file(const std::filesystem::path& path, std::string_view text);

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

// Reads the file at `path` into `out` when it is a regular file (a symbolic link to one counts)
// of at most `max_size` bytes. Anything else fails at once, without blocking and without reading
// it: a folder (is_a_directory), a FIFO or a device (invalid_argument), a bigger file
// (file_too_large). `out` is empty on failure.
std::error_code read_regular_file(const std::filesystem::path& path, std::size_t max_size,
                                  std::vector<std::uint8_t>& out);

}  // namespace files
