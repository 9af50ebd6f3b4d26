/*
 * Reads and writes whole files and takes a recursive snapshot of a folder. read_file and
 * write_file report failures as error codes, and tree_contents builds on read_file.
 */
#include "support/file_io.h"

#include <cerrno>
#include <cstdio>
#include <limits>

#include "files/files.h"

namespace test_support {
namespace {

std::error_code errno_or_io_error() {
    // errno can be 0 after a short write on some systems; never report success by accident.
    return {errno ? errno : EIO, std::generic_category()};
}

// Creates or truncates the file; nothing is written for an empty buffer, which leaves an empty
// file. The first error wins: a close failure is reported only when the write went well.
std::error_code write_all(const std::filesystem::path& path, const void* data, std::size_t size) {
    std::FILE* f = files::open_file(path, "wb").release();
    if (!f) return errno_or_io_error();
    std::error_code ec;
    if (size > 0 && std::fwrite(data, 1, size, f) != size) ec = errno_or_io_error();
    if (std::fclose(f) != 0 && !ec) ec = errno_or_io_error();
    return ec;
}

}  // namespace

std::error_code read_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out) {
    out.clear();
    std::error_code ec;
    // Checked first so a folder gives is_a_directory rather than whatever opening or reading it
    // would give.
    if (std::filesystem::is_directory(files::system_path(path), ec))
        return std::make_error_code(std::errc::is_a_directory);
    const files::UniqueFile file = files::open_file(path, "rb");
    if (!file) return errno_or_io_error();
    // Size hint only: the loop reads whatever the file really holds.
    const auto hint = std::filesystem::file_size(files::system_path(path), ec);
    if (!ec && hint < std::numeric_limits<std::size_t>::max())
        out.reserve(static_cast<std::size_t>(hint));
    std::uint8_t chunk[1 << 16];
    // A read shorter than the chunk means end of file or an error, and ferror tells them apart.
    // out keeps what was read either way.
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
        out.insert(out.end(), chunk, chunk + n);
        if (n < sizeof chunk)
            return std::ferror(file.get()) ? errno_or_io_error() : std::error_code();
    }
}

std::error_code write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    return write_all(path, bytes.data(), bytes.size());
}

std::error_code write_file(const std::filesystem::path& path, std::string_view text) {
    return write_all(path, text.data(), text.size());
}

std::map<std::string, std::string> tree_contents(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    std::error_code ec;
    // symlink_status makes a root that is a dangling link still count as present; a missing root
    // gives an empty map.
    if (!fs::exists(fs::symlink_status(root, ec))) return out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string& value = out[files::path_to_utf8(fs::relative(entry.path(), root))];
        if (entry.is_symlink()) {
            value = "link to " + files::path_to_utf8(fs::read_symlink(entry.path()));
        } else if (entry.is_directory()) {
            value = "folder";
        } else {
            std::vector<std::uint8_t> bytes;
            // A file that cannot be read keeps an empty value.
            if (!read_file(entry.path(), bytes)) value.assign(bytes.begin(), bytes.end());
        }
    }
    return out;
}

}  // namespace test_support
