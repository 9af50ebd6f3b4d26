#include "files/operations.h"

#include <cstdio>

#include "files/paths.h"
#include "files/streams.h"

namespace files {

namespace fs = std::filesystem;

bool exists_quietly(const fs::path& path) {
    std::error_code ec;
    return fs::exists(system_path(path), ec);
}

bool is_regular_quietly(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(system_path(path), ec);
}

bool is_folder_quietly(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(system_path(path), ec);
}

bool is_socket_quietly(const fs::path& path) {
    std::error_code ec;
    return fs::is_socket(system_path(path), ec);
}

bool is_link_quietly(const fs::path& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(system_path(path), ec));
}

bool is_real_folder_quietly(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(system_path(path), ec));
}

std::optional<std::uint64_t> sole_file_size(const fs::path& path) {
    std::error_code ec;
    const auto at = system_path(path);
    const auto status = fs::symlink_status(at, ec);
    if (ec || !fs::is_regular_file(status)) return std::nullopt;
    if (fs::hard_link_count(at, ec) != 1 || ec) return std::nullopt;
    const auto size = fs::file_size(at, ec);
    if (ec) return std::nullopt;
    return size;
}

std::error_code create_folders(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(system_path(folder), ec);
    return ec;
}

std::error_code remove_entry(const fs::path& path, bool* removed) {
    std::error_code ec;
    const bool gone = fs::remove(system_path(path), ec);
    if (removed) *removed = gone && !ec;
    return ec;
}

fs::path absolute_path(const fs::path& path) {
    std::error_code ec;
    auto absolute = fs::absolute(path, ec);
    return ec ? path : absolute;
}

fs::path resolved_path(const fs::path& path) {
    std::error_code ec;
    auto resolved = fs::weakly_canonical(path, ec);
    return ec ? absolute_path(path).lexically_normal() : resolved;
}

fs::path read_link(const fs::path& path, std::error_code& error) {
    auto target = fs::read_symlink(system_path(path), error);
    return error ? fs::path() : target;
}

fs::path temporary_path(const fs::path& path) {
    fs::path temp = path;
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
    if (std::fclose(out.release()) != 0 && !ec) ec = errno_error();
    if (!ec) fs::rename(system_path(temp), system_path(path), ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(system_path(temp), ignored);
        return ec;
    }
    if (durability == Durability::contents) return {};
    return sync_folder(path.parent_path());
}

}  // namespace files
