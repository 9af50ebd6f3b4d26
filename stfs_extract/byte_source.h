// Where a package's bytes come from: a plain file, bytes in memory, or a file inside another
// medium (the console's own storage). The reader and its hashing workers read only through this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace files {
class ReadOnlyFile;
}

namespace stfs_extract {

// A source of known size read at positions. read_at is called from several threads at once.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // The length in bytes, fixed when the source was opened.
    virtual std::uint64_t size() const = 0;
    // Up to out.size() bytes at `offset`, fewer only where the source ends (or shrank since it
    // was opened); returns the count. Throws StfsError with the player-facing message when the
    // system cannot read.
    virtual std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
    // The plain file whose bytes these are, offset for offset, so that storage can be shared
    // with it; null for any other source.
    virtual const files::ReadOnlyFile* plain_file() const { return nullptr; }
};

// The regular file at `path`, open for reading; throws StfsError "<system description>: <path>"
// ("Not a regular file" for a FIFO or a device, without waiting on it).
std::unique_ptr<ByteSource> open_file_source(const std::filesystem::path& path);
// Bytes held in memory.
std::unique_ptr<ByteSource> memory_source(std::vector<std::uint8_t> bytes);

}  // namespace stfs_extract
