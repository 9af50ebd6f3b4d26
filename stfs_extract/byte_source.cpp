/*
 * Implements ByteSource over an open read-only file and over a byte vector, each handed out by its
 * factory as a unique_ptr. FileSource opens its file once in the constructor and turns any system
 * error there or in a read into StfsError. Both read_at methods clamp the request to what lies
 * past `offset`, so a read at or after the end returns 0.
 */
#include "stfs_extract/byte_source.h"

#include <algorithm>

#include "files/files.h"
#include "stfs_extract/stfs_package.h"

namespace stfs_extract {
namespace {

class FileSource final : public ByteSource {
  public:
    explicit FileSource(const std::filesystem::path& path) : path_(path) {
        std::error_code ec;
        file_ = files::ReadOnlyFile::open(path, ec);
        if (ec) throw StfsError(files::describe(ec, path));
    }
    std::uint64_t size() const override { return file_.size(); }
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
        if (offset >= file_.size()) return 0;
        // For a 100-byte source, offset 90 and a 32-byte `out`, this gives 10 bytes.
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), file_.size() - offset));
        // A file that shrinks while it is read reads as one that ends there.
        std::size_t got = 0;
        if (const auto ec = file_.read_at(offset, out.first(length), got))
            throw StfsError(files::describe(ec, path_));
        return got;
    }
    // Only this source exposes its file, so that storage can be shared with it.
    const files::ReadOnlyFile* plain_file() const override { return &file_; }

  private:
    std::filesystem::path path_;
    files::ReadOnlyFile file_;
};

class MemorySource final : public ByteSource {
  public:
    explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
        if (offset >= bytes_.size()) return 0;
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), bytes_.size() - offset));
        // The cast cannot overflow: `offset` is below the vector's size here.
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), length, out.begin());
        return length;
    }

  private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace

std::unique_ptr<ByteSource> open_file_source(const std::filesystem::path& path) {
    return std::make_unique<FileSource>(path);
}

std::unique_ptr<ByteSource> memory_source(std::vector<std::uint8_t> bytes) {
    return std::make_unique<MemorySource>(std::move(bytes));
}

}  // namespace stfs_extract
