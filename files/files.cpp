/*
 * Wraps file calls in std::error_code results: UTF-8 path conversion, quiet existence tests,
 * reading a whole file, and writing one. Each write checks fwrite, fflush, sync_file and fclose in
 * turn and keeps the first failure. The replace functions write a ".tmp" file beside the target,
 * sync it and rename it over the target; replace_file_durably then also syncs the folder.
 * ReadOnlyFile's move operations hand the handle over and leave the source INVALID.
 */
#include "files.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>
#include <utility>

namespace files {
namespace {

// errno as it stands at the call; callers that may find 0 there turn it into io_error.
std::error_code last_errno() {
    return {errno, std::generic_category()};
}

enum class Durability { buffered, synced };

std::error_code write_all(const std::filesystem::path& path, const void* data, std::size_t size,
                          Durability durability) {
    // Released from UniqueFile so that fclose's own result can be checked; a failed close after a
    // full write is still an error.
    std::FILE* f = open_file(path, "wb").release();
    if (!f) return last_errno();
    std::error_code ec;
    if (size > 0 && std::fwrite(data, 1, size, f) != size) ec = last_errno();
    if (!ec && std::fflush(f) != 0) ec = last_errno();
    if (!ec && durability == Durability::synced) ec = sync_file(f);
    if (std::fclose(f) != 0 && !ec) ec = last_errno();
    if (!ec) return ec;
    // errno can be 0 after a short write on some systems; never report success by accident.
    if (!ec.value()) ec = std::make_error_code(std::errc::io_error);
    return ec;
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view utf8) {
    // The bytes go into a u8string unchanged, so the path is built from UTF-8 whatever the
    // platform's narrow encoding is.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

std::string with_path(std::string description, const std::filesystem::path& path) {
    // One trailing period is dropped, so "Access denied." becomes "Access denied: <path>".
    if (description.ends_with('.')) description.pop_back();
    return description + ": " + path_to_utf8(path);
}

bool exists_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(system_path(path), ec);
}

bool is_regular_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(system_path(path), ec);
}

std::error_code read_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out) {
    out.clear();
    std::error_code ec;
    // A folder is refused with is_a_directory before any open is tried.
    if (std::filesystem::is_directory(system_path(path), ec))
        return std::make_error_code(std::errc::is_a_directory);
    const UniqueFile file = open_file(path, "rb");
    std::FILE* f = file.get();
    if (!f) return last_errno();
    // Size hint only: the loop reads whatever the file really holds.
    const auto hint = std::filesystem::file_size(system_path(path), ec);
    if (!ec && hint < std::numeric_limits<std::size_t>::max())
        out.reserve(static_cast<std::size_t>(hint));
    ec.clear();
    // Reads 64 KiB per pass. A short read ends the loop, and ferror tells a read error apart from
    // the file's end.
    std::uint8_t chunk[1 << 16];
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, f);
        out.insert(out.end(), chunk, chunk + n);
        if (n < sizeof chunk) {
            if (std::ferror(f)) ec = last_errno();
            break;
        }
    }
    if (ec && !ec.value()) ec = std::make_error_code(std::errc::io_error);
    return ec;
}

UniqueFile replace_with_new_file(const std::filesystem::path& path, std::error_code& error) {
    // A link or file at the destination is removed, not written through.
    std::error_code ec;
    // symlink_status looks at a link itself, not its target. When the call fails, as for a path
    // that does not exist, nothing is removed and creation goes ahead. A folder at the path is
    // left in place.
    const auto status = std::filesystem::symlink_status(system_path(path), ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
        std::filesystem::remove(system_path(path), ec);
        if (ec) {
            error = ec;
            return nullptr;
        }
    }
    return create_new_file(path, error);
}

std::error_code write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    return write_all(path, bytes.data(), bytes.size(), Durability::buffered);
}

std::error_code write_file(const std::filesystem::path& path, std::string_view text) {
    return write_all(path, text.data(), text.size(), Durability::buffered);
}

std::filesystem::path temporary_path(const std::filesystem::path& path) {
    // "config.json" gives "config.json.tmp", in the same folder as the target.
    std::filesystem::path temp = path;
    temp += ".tmp";
    return temp;
}

std::error_code replace_file_atomically(const std::filesystem::path& path, std::string_view text) {
    const auto temp = system_path(temporary_path(path));
    // Never written through: a stale temporary file from a crash, or a link planted there, is
    // removed (a link itself, not its target) and the temporary file created exclusively.
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(temp, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
        std::filesystem::remove(temp, ec);
        if (ec) return ec;
    }
    UniqueFile file = create_new_file(temp, ec);
    if (!file) return ec;
    // errno can be 0 after a short write on some systems; never report success by accident.
    const auto failure = [] {
        return std::error_code(errno ? errno : EIO, std::generic_category());
    };
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file.get()) != text.size())
        ec = failure();
    if (!ec) ec = sync_file(file.get());
    if (std::fclose(file.release()) != 0 && !ec) ec = failure();
    // Any failure removes the temporary file, so the next attempt starts afresh, and the target is
    // left untouched.
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return ec;
    }
    std::filesystem::rename(temp, system_path(path), ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
    }
    return ec;
}

}  // namespace files

namespace files {
namespace {

class FilesCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "files"; }
    std::string message(int) const override { return "Not a regular file"; }
};

}  // namespace

std::error_code not_a_regular_file() {
    // One category object serves every call; its message ignores the value, and only code 1 is
    // made here.
    static const FilesCategory category;
    return {1, category};
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : handle_(std::exchange(other.handle_, INVALID)), size_(other.size_) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
    if (this != &other) {
        // The handle this object held moves into `old` and goes with it at the end of the block,
        // before other's handle is taken; moving an object onto itself does nothing.
        ReadOnlyFile old(std::move(*this));
        handle_ = std::exchange(other.handle_, INVALID);
        size_ = other.size_;
    }
    return *this;
}

}  // namespace files

namespace files {

std::error_code replace_file_durably(const std::filesystem::path& path, std::string_view text) {
    const auto temp = temporary_path(path);
    std::error_code ec;
    // replace_with_new_file removes a stale temporary file, or a link in its place, before
    // creating the file.
    UniqueFile out = replace_with_new_file(temp, ec);
    if (!out) return ec;
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), out.get()) != text.size())
        ec = last_errno();
    if (!ec) ec = sync_file(out.get());
    if (std::fclose(out.release()) != 0 && !ec) ec = last_errno();
    // The rename happens only after the write, the sync and the close have all succeeded.
    if (!ec) std::filesystem::rename(system_path(temp), system_path(path), ec);
    if (ec) {
        // errno may be 0 after a short write; that case is reported as io_error so a failure never
        // reads as success.
        if (!ec.value()) ec = std::make_error_code(std::errc::io_error);
        std::error_code ignored;
        std::filesystem::remove(system_path(temp), ignored);
        return ec;
    }
    // Syncing the parent folder makes the rename itself persist, and its result becomes the
    // function's result.
    return sync_folder(path.parent_path());
}

}  // namespace files
