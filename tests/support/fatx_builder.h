// Builds console storage for tests and benchmarks, from the format as documented: a USB stick's
// Xbox360/Data files or a drive (or partition) image holding one FATX partition, written sparse.
// What it returns says where everything went, so that tests can damage it precisely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace test_support {

struct FatxFile {
    std::string path;  // '/'-separated from the partition's top, e.g. "Content/<profile>/..."
    std::vector<std::uint8_t> bytes{};
};

enum class FatxMedium { stick, drive, partition };

struct FatxLayout {
    FatxMedium medium = FatxMedium::stick;
    int entry_bits = 0;  // 16 or 32; 0: as the cluster count asks
    std::uint32_t sectors_per_cluster = 32;
    std::uint64_t data_bytes = 64ull << 20;  // the clusters' room
    bool fragmented = false;                 // each file's clusters chained in reverse order
    bool deleted_entries = false;            // a deleted entry before every live one
    std::vector<FatxFile> files{};
};

struct FatxImage {
    std::filesystem::path source;               // what a player points at: Xbox360 folder or image
    std::vector<std::filesystem::path> pieces;  // the medium: Data0001, Data0002, … or the image
    std::uint64_t partition_offset = 0;         // in the medium
    std::uint64_t fat_offset = 0;               // in the medium
    std::uint64_t data_offset = 0;              // of cluster 1, in the medium
    std::uint32_t cluster_size = 0;
    int entry_bits = 0;
    // Each file's and folder's clusters in chain order ("" is the top folder).
    std::map<std::string, std::vector<std::uint32_t>> clusters{};

    std::uint64_t cluster_offset(std::uint32_t cluster) const {
        return data_offset + std::uint64_t{cluster - 1} * cluster_size;
    }
    // Writes `bytes` at `offset` of the medium, into whichever piece holds it.
    void write(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) const;
    // Sets the table's entry for `cluster`.
    void set_link(std::uint32_t cluster, std::uint32_t value) const;
};

// Writes the storage under `where` (a folder: the stick's top, holding Xbox360/; or the image
// file's path); throws std::runtime_error on failure.
FatxImage write_fatx(const std::filesystem::path& where, const FatxLayout& layout);

}  // namespace test_support
