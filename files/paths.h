// Paths in UTF-8 and in the system's form, and the messages that name them.
// Errors come back as std::error_code; callers compose "<description>: <path>" with describe().
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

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

// `path` as the wide API accepts it at any length: on Windows a long path becomes absolute with
// the "\\?\" prefix; anything else is returned unchanged. Every call in this library takes its
// paths through it, so callers never need to.
std::filesystem::path system_path(const std::filesystem::path& path);

// On Windows, the short (8.3) form of the existing `path` (in the "\\?\" form where the path needs
// it, as system_path gives it), for calls that refuse long or unusual names; `path` as
// system_path gives it where the volume keeps no short names or the call fails. Elsewhere `path`
// unchanged.
std::filesystem::path short_path(const std::filesystem::path& path);

// Writes the UTF-8 `text` to `stream`: to a Windows console as wide text (through the console's
// code page anything outside ASCII would come out garbled), anywhere else as its bytes. False
// when the write failed.
bool write_utf8(std::FILE* stream, std::string_view text);

}  // namespace files
