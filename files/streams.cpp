/*
 * ReadOnlyFile's two public openers both go through _open and differ only in whether a drive is
 * accepted. Moves take the handle and leave the source INVALID, so it no longer holds it.
 * replace_with_new_file removes a non-folder entry at the destination before create_new_file,
 * which fails on anything still present.
 */
#include "files/streams.h"

#include <string>
#include <utility>

#include "files/paths.h"

namespace files {
namespace {

class FilesCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "files"; }
    std::string message(int) const override { return "Not a regular file"; }
};

}  // namespace

std::error_code not_a_regular_file() {
    static const FilesCategory category;
    // message() ignores the value, so any code in this category reads "Not a regular file".
    return {1, category};
}

ReadOnlyFile ReadOnlyFile::open(const std::filesystem::path& path, std::error_code& error) {
    return _open(path, error, false);
}

ReadOnlyFile ReadOnlyFile::open_file_or_drive(const std::filesystem::path& path,
                                              std::error_code& error) {
    return _open(path, error, true);
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : handle_(std::exchange(other.handle_, INVALID)), size_(other.size_), sector_(other.sector_) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
    if (this != &other) {
        // The old handle moves into a temporary that is destroyed at the end of this block.
        ReadOnlyFile old(std::move(*this));
        handle_ = std::exchange(other.handle_, INVALID);
        size_ = other.size_;
        sector_ = other.sector_;
    }
    return *this;
}

UniqueFile replace_with_new_file(const std::filesystem::path& path, std::error_code& error) {
    // A link or file at the destination is removed, not written through.
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(system_path(path), ec);
    // A folder is left for create_new_file to fail on; a missing entry or a failed status check
    // goes straight to creation.
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
        std::filesystem::remove(system_path(path), ec);
        if (ec) {
            error = ec;
            return nullptr;
        }
    }
    return create_new_file(path, error);
}

}  // namespace files
