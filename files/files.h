// Small checked file helpers shared by the reader and the launcher.
// Errors come back as std::error_code; callers compose "<description>: <path>" with describe().
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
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

// `path` as the wide API accepts it at any length: on Windows a long path becomes absolute with
// the "\\?\" prefix; anything else is returned unchanged.
std::filesystem::path system_path(const std::filesystem::path& path);

// On Windows, replaces argc and argv by the wide command line in UTF-8 (the narrow one is in the
// ANSI code page, which loses characters); elsewhere leaves them alone. The new argv lives until
// the process ends.
void utf8_arguments(int& argc, char**& argv);

}  // namespace files
