// A FATX partition on a medium of one or more files, read-only; the library's own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "files/files.h"
#include "stfs_extract/byte_source.h"

namespace fatx {

// Files read as one run of bytes: a stick's Data files after one another, or one image.
class Medium {
  public:
    struct Piece {
        std::filesystem::path path;
        files::ReadOnlyFile file;
        std::uint64_t start = 0;  // in the medium
    };
    // `pieces` in order; each starts where the one before ends. Throws StfsError when one
    // cannot be opened.
    explicit Medium(const std::vector<std::filesystem::path>& paths);
    std::uint64_t size() const { return size_; }
    // Up to out.size() bytes at `offset`; fewer where the medium ends. Thread-safe.
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
    // The piece holding `offset`, or the last one.
    const Piece& piece_at(std::uint64_t offset) const;
    const std::vector<Piece>& pieces() const { return pieces_; }

  private:
    std::vector<Piece> pieces_;
    std::uint64_t size_ = 0;
};

struct DirectoryEntry {
    std::string name;
    bool folder = false;
    std::uint32_t first_cluster = 0;
    std::uint32_t size = 0;
};

// One FATX partition: its boot sector, allocation table and folders, every link checked.
class Volume {
  public:
    // The partition at [offset, offset + length) of `medium`. `fat_bytes`, where the medium
    // shows it (a stick's Data0001 holds the boot sector and the table alone; `length` 0: as far
    // as the table numbers clusters), else 0: from the partition's length. `origin` names the
    // storage in messages. Throws StfsDamage for a boot sector or table that fits no FATX layout.
    Volume(std::shared_ptr<const Medium> medium, std::uint64_t offset, std::uint64_t length,
           std::uint64_t fat_bytes, std::filesystem::path origin, std::string data_file_hint);
    // The entries of the folder at `path` ("" for the top; '/'-separated), deleted ones left out.
    // Throws StfsDamage for a broken folder chain, a bad entry, or a path that leads nowhere.
    std::vector<DirectoryEntry> list(const std::string& path) const;
    // The entry's bytes, its whole chain checked first. Throws StfsDamage naming `path_text`.
    std::shared_ptr<const stfs_extract::ByteSource> open(const DirectoryEntry& entry,
                                                         const std::string& path_text) const;
    int entry_bits() const { return entry_bits_; }
    std::uint32_t cluster_size() const { return cluster_size_; }

    // Consecutive clusters of a chain.
    struct Run {
        std::uint32_t first;
        std::uint32_t count;
    };

  private:
    std::uint32_t _next(std::uint32_t cluster) const;
    bool _is_end(std::uint32_t value) const;
    std::uint64_t _cluster_offset(std::uint32_t cluster) const;
    // `count` clusters from `first` (all of the chain when count is 0), checked.
    std::vector<Run> _chain(std::uint32_t first, std::uint64_t count, const std::string& what,
                            bool to_end) const;
    std::vector<DirectoryEntry> _read_folder(std::uint32_t first, const std::string& what) const;
    [[noreturn]] void _damaged(const std::string& what) const;
    [[noreturn]] void _incomplete(const std::string& what, std::uint64_t offset) const;

    std::shared_ptr<const Medium> medium_;
    std::uint64_t offset_;
    std::uint64_t length_;
    std::filesystem::path origin_;
    std::string data_file_hint_;
    std::uint32_t cluster_size_ = 0;
    std::uint32_t root_cluster_ = 0;
    int entry_bits_ = 0;
    std::uint64_t fat_bytes_ = 0;
    std::uint64_t clusters_ = 0;    // entries of the table, entry 0 included
    std::uint64_t data_start_ = 0;  // in the partition
    // One page of the table, read as chains are followed (opening is single-threaded).
    mutable std::uint64_t cached_page_ = UINT64_MAX;
    mutable std::vector<std::uint8_t> page_;
};

// "The console's storage is damaged: <what>. ...: <origin>" and its incomplete twin.
std::string storage_message(bool incomplete, const std::string& what,
                            const std::filesystem::path& origin);

}  // namespace fatx
