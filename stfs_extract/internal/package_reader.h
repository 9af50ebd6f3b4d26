// The package reader's state and the operations that its own files share (stfs_package.cpp: the
// opening checks; package_reads.cpp: the per-file reads; extract.cpp) and its tests look into;
// nothing outside the reader sees this header.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/files.h"
#include "stfs_extract/byte_source.h"
#include "stfs_extract/sha1.h"
#include "stfs_extract/stfs_package.h"

namespace stfs_extract {

class HashPool;

// A hash table entry: the block's SHA-1, a status byte, the next block's number (24 bits, BE).
inline constexpr std::size_t HASH_ENTRY_SIZE = 24;
inline constexpr std::size_t HASH_ENTRY_NEXT = 21;
inline constexpr std::uint32_t END_OF_CHAIN = 0xFFFFFF;

// The digest an entry (of a table or the descriptor) starts with.
inline Sha1Digest entry_digest(const std::uint8_t* entry) {
    Sha1Digest digest;
    std::copy_n(entry, digest.size(), digest.begin());
    return digest;
}

// How many blocks a file of `bytes` takes.
inline std::uint64_t blocks_for(std::uint64_t bytes) {
    return (bytes + BLOCK_SIZE - 1) / BLOCK_SIZE;
}

class PackageReader {
  public:
    // StfsPackage's operations (stfs_package.h), with the same contracts: it forwards to these.
    explicit PackageReader(const std::filesystem::path& path);
    PackageReader(std::string path_text, std::vector<std::uint8_t> data);
    PackageReader(std::string path_text, std::shared_ptr<const ByteSource> source);
    ~PackageReader();
    const std::vector<StfsFileEntry>& list_files() const { return entries_; }
    const SkippedRecords& skipped_records() const { return skipped_; }
    std::vector<std::uint8_t> read_file_data(std::uint32_t start_block, std::uint32_t file_size,
                                             std::string_view name = {}) const;
    void check_links() const;
    void check_file(const StfsFileEntry& entry) const;
    void check_files(const std::vector<StfsFileEntry>& entries, const FileVerdict& verdict) const;
    std::vector<std::string> folder_paths() const;
    std::vector<std::string> extract_all(const std::filesystem::path& out_dir,
                                         const ProgressCallback& progress,
                                         const ExtractOptions& options) const;
    // The entries that extract_all writes under `options`, and their names below the output.
    void written_entries(const ExtractOptions& options, std::vector<StfsFileEntry>& entries,
                         std::vector<std::string>& names) const;
    Room room(const std::filesystem::path& out_dir, const ExtractOptions& options,
              std::uint64_t earlier) const;
    const std::filesystem::path& path() const { return path_; }
    std::uint64_t size() const { return size_; }
    std::string_view magic() const { return {magic_.data(), magic_.size()}; }
    std::uint32_t header_size() const { return header_size_; }
    std::uint16_t file_table_block_count() const { return file_table_block_count_; }
    std::uint32_t file_table_block_number() const { return file_table_block_number_; }
    std::uint64_t base_offset() const { return base_offset_; }
    bool is_read_only() const { return read_only_; }
    std::uint32_t allocated_blocks() const { return allocated_blocks_; }
    int top_level() const { return top_level_; }
    std::uint32_t content_type() const { return content_type_; }
    std::uint32_t title_id() const { return title_id_; }
    const std::string& display_name() const { return display_name_; }
    // What the package is read from.
    const ByteSource& source() const { return *source_; }

    // Hash blocks stored before logical data block `block_num`.
    std::uint64_t _hash_blocks_before(std::uint64_t block_num) const;
    // Byte offset of logical data block `block_num` in the file.
    std::uint64_t _block_offset(std::uint64_t block_num) const;
    // The block's bytes: up to BLOCK_SIZE, fewer (or none) where the file ends earlier.
    std::vector<std::uint8_t> _read_block(std::uint64_t block_num) const;
    // Offset of the first copy of hash table `index` of `level` (0-2).
    std::uint64_t _table_offset(int level, std::uint64_t index) const;

    // Consecutive logical blocks along a chain.
    struct Run {
        std::uint32_t first;
        std::uint32_t count;
    };
    // The `count` blocks along the links from `first`, merged into runs. Throws StfsDamage
    // about `what` for a block at or beyond the allocated count, a chain that ends early, or a
    // block that is not wholly inside the package.
    std::vector<Run> _chain(std::uint32_t first, std::uint64_t count,
                            const std::string& what) const;

    // Where a file's blocks lie in the package: runs of consecutive blocks between hash blocks.
    // Lengths are whole blocks; `bytes` is the part of them that belongs to the file.
    struct Span {
        std::uint64_t offset;
        std::uint64_t length;
        std::uint32_t first_block;
        std::uint64_t bytes;
    };
    std::vector<Span> _spans(const std::vector<Run>& runs, std::uint64_t file_size) const;
    // The SHA-1 that the package's level-0 table holds for data block `block`.
    Sha1Digest _block_digest(std::uint32_t block) const;
    // Fuzzing builds take every digest as matching, so that inputs reach what lies behind.
    static bool _digest_matches(const Sha1Digest& actual, const Sha1Digest& expected);
    // The StfsDamage to throw about `what`.
    StfsDamage _damage(Fault fault, const std::string& what) const;

    // The hashing workers, started when first asked for and kept for the package's lifetime.
    HashPool& _pool() const;

    // Up to out.size() bytes at `offset`, fewer at the end of the package; returns the count.
    // Throws StfsError "<system description>: <path>" when the system cannot read.
    std::size_t _read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

  private:
    void _open();
    void _check_header();
    void _check_tree();
    void _read_listing();
    // The verified hash table at `offset` (its live copy), or StfsDamage about `what`.
    std::array<std::uint8_t, BLOCK_SIZE> _read_table(std::uint64_t offset,
                                                     const Sha1Digest& expected,
                                                     const std::string& what) const;
    // Level-0 table `index`, from a one-table cache; checked again when read again.
    const std::uint8_t* _level0_table(std::uint64_t index) const;

    std::filesystem::path path_;
    std::shared_ptr<const ByteSource> source_;
    std::uint64_t size_ = 0;
    std::array<char, 4> magic_{};
    std::uint32_t header_size_ = 0;
    std::uint16_t file_table_block_count_ = 0;
    std::uint32_t file_table_block_number_ = 0;
    std::uint64_t base_offset_ = 0;
    bool read_only_ = false;
    bool top_second_copy_ = false;
    Sha1Digest top_digest_{};
    Sha1Digest header_digest_{};
    std::uint32_t allocated_blocks_ = 0;
    int top_level_ = 0;
    std::uint32_t content_type_ = 0;
    std::uint32_t title_id_ = 0;
    std::string display_name_;

    // The live copy of each level-0 table and its digest, checked when opening.
    struct Table {
        std::uint64_t offset;
        Sha1Digest digest;
    };
    std::vector<Table> level0_;
    // Reading changes these: one thread at a time per package.
    mutable std::uint64_t cached_table_ = UINT64_MAX;
    mutable std::array<std::uint8_t, BLOCK_SIZE> cached_bytes_{};
    mutable Sha1 sha1_;
    mutable std::unique_ptr<HashPool> pool_;

    std::vector<StfsFileEntry> entries_;
    SkippedRecords skipped_;
    std::vector<std::uint32_t> record_numbers_;  // each entry's position among all records
};

// The reader behind `package`.
const PackageReader& reader_of(const StfsPackage& package);

}  // namespace stfs_extract
