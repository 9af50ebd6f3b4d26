// Reader for Xbox 360 STFS packages ("LIVE", "PIRS", "CON "): finds the file listing, lists a flat
// set of files and reads each as a run of consecutive logical data blocks. No signatures or hashes
// are verified. Every failure is a StfsError whose what() is the complete player-facing message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "files/files.h"

namespace stfs_extract {

inline constexpr std::uint64_t BLOCK_SIZE = 4096;
inline constexpr std::uint64_t BLOCKS_PER_HASH_TABLE = 170;
inline constexpr std::array<std::string_view, 3> ACCEPTED_MAGICS = {"LIVE", "PIRS", "CON "};

// The one error type of the reader and extraction; what() is the full message shown to the player.
class StfsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One accepted listing record.
struct StfsFileEntry {
    std::string name;             // 1-40 characters: letters, digits, '_', '.', '-', ' '
    std::uint32_t start_block;    // logical number of the first data block (24 bits)
    std::uint32_t file_size;      // bytes
    std::int16_t path_indicator;  // kept as read, not used

    friend bool operator==(const StfsFileEntry&, const StfsFileEntry&) = default;
};

// progress(done, total, name): `name` is the file about to be written, or "done" at the end.
using ProgressCallback =
    std::function<void(std::size_t done, std::size_t total, const std::string& name)>;

// What extract_all does beyond writing every file.
struct ExtractOptions {
    // Entries of these names are neither written nor counted. Compared ignoring ASCII case, as
    // Windows file systems compare names.
    std::vector<std::string> skipped_names{};
    // Every written file and both folders are on disk (flushed) when extract_all returns.
    bool durable = false;
};

// `bytes` as an escaped byte-string literal, e.g. b'PK\x03\x04', b'', b"it's".
std::string escaped_byte_literal(std::string_view bytes);

class StfsPackage {
  public:
    // Opens and validates the package, keeping the file open and reading file data only when
    // asked. Throws StfsError: "<system description>: <path>" when the file cannot be read
    // ("Not a regular file" for a FIFO or a device, without waiting on it), "not an STFS
    // package (magic=b'...'): <path>" for a wrong magic, a "too short" message when the header
    // fields are not all there, and a "too large" one beyond what block numbers can address.
    explicit StfsPackage(const std::filesystem::path& path);
    // The same validation over bytes already in memory; `path_text` (UTF-8) names it in messages.
    StfsPackage(std::string path_text, std::vector<std::uint8_t> data);

    // The accepted listing records in listing order; damaged records are skipped silently.
    std::vector<StfsFileEntry> list_files() const;
    // `file_size` bytes from consecutive logical blocks; shorter (possibly empty) when the package
    // ends first. Never allocates more than the package can supply.
    std::vector<std::uint8_t> read_file_data(std::uint32_t start_block,
                                             std::uint32_t file_size) const;
    // Writes every listed file larger than 0 bytes into `out_dir`, and a second copy of each
    // required file into `out_dir`/RAWFiles; returns the names in the order written. Whatever
    // is at a destination (a file, a link) is replaced, never written through. Before writing
    // anything it checks that the output fits in the free space. Throws StfsError with the
    // player-facing message: "<system description>: <path>" when a folder or file cannot be
    // created or written, a "Not enough disk space" message giving both figures.
    std::vector<std::string> extract_all(const std::filesystem::path& out_dir,
                                         const ProgressCallback& progress = {},
                                         const ExtractOptions& options = {}) const;

    const std::filesystem::path& path() const { return path_; }
    // The package's length in bytes.
    std::uint64_t size() const { return size_; }
    // The first four bytes of the file.
    std::string_view magic() const { return {magic_.data(), magic_.size()}; }
    std::uint32_t header_size() const { return header_size_; }
    std::uint16_t file_table_block_count() const { return file_table_block_count_; }
    std::uint32_t file_table_block_number() const { return file_table_block_number_; }
    // header_size rounded up to a multiple of BLOCK_SIZE: where block addressing starts.
    std::uint64_t base_offset() const { return base_offset_; }
    // Bit 0 of the descriptor flags: set on read-only packages, where each hash table takes one
    // block; clear on packages rewritten on a console, where each takes two.
    bool is_read_only() const { return read_only_; }

    // Hash blocks stored before logical data block `block_num`.
    std::uint64_t _hash_blocks_before(std::uint64_t block_num) const;
    // Byte offset of logical data block `block_num` in the file.
    std::uint64_t _block_offset(std::uint64_t block_num) const;
    // The block's bytes: up to BLOCK_SIZE, fewer (or none) where the file ends earlier.
    std::vector<std::uint8_t> _read_block(std::uint64_t block_num) const;
    // Bytes of a file that the package really holds: `file_size`, or fewer where it ends first.
    std::uint64_t _stored_size(std::uint32_t start_block, std::uint32_t file_size) const;

    // Where a file's stored bytes lie in the package: runs of consecutive blocks between hash
    // blocks, the last one cut where the file or the package ends.
    struct Span {
        std::uint64_t offset;
        std::uint64_t length;
    };
    std::vector<Span> _file_spans(std::uint32_t start_block, std::uint32_t file_size) const;

    // Up to out.size() bytes at `offset`, fewer at the end of the package; returns the count.
    // Throws StfsError "<system description>: <path>" when the system cannot read.
    std::size_t _read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

  private:
    void _open();

    std::filesystem::path path_;
    // Exactly one holds the package: the open file, or bytes given in memory.
    files::ReadOnlyFile file_;
    std::vector<std::uint8_t> memory_;
    std::uint64_t size_ = 0;
    std::array<char, 4> magic_{};
    std::uint32_t header_size_ = 0;
    std::uint16_t file_table_block_count_ = 0;
    std::uint32_t file_table_block_number_ = 0;
    std::uint64_t base_offset_ = 0;
    bool read_only_ = false;
};

}  // namespace stfs_extract
