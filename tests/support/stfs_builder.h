// Builds STFS package bytes for tests, fuzz seeds, the demo and the benchmarks, with a real
// SHA-1 hash tree: the tables on the live path hold the digests and block links of what is
// stored. The stale copy of each table (in the two-block layout) is filled with
// HASH_BLOCK_PATTERN, so a reader that takes the wrong copy, or a read that lands on a hash block
// instead of data, is visible. The header carries its own SHA-1 (seal_header).
//
// Packages are written block by block, holding a few blocks, the listing and one record per
// file or chain: files whose bytes are `generated` cost no memory, so packages of several GB can
// be written for the benchmarks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Repeated over every byte of every hash block.
inline constexpr std::string_view HASH_BLOCK_PATTERN = "<HASH BLOCK>";
inline constexpr std::uint32_t DEFAULT_HEADER_SIZE = 0x971A;

// One 64-byte listing record, and the file data it points at.
struct PackageFile {
    std::string name{};                 // name field bytes (at most 40 are stored)
    std::vector<std::uint8_t> bytes{};  // stored in consecutive logical blocks from start_block
    std::optional<std::uint32_t> start_block{};  // default: the next logical block not yet used
    // The file's blocks in chain order, instead of consecutive ones; start_block is the first.
    std::vector<std::uint32_t> blocks{};
    std::optional<std::uint8_t> flag_byte{};       // record byte 0x28; default: the name's length
    std::optional<std::uint32_t> declared_size{};  // size field; default: bytes.size()
    std::int16_t path_indicator = -1;
    std::optional<std::array<std::uint8_t, 64>> raw_record{};  // stored verbatim instead; no data
    // Bytes made while the package is written instead of held: pseudo_random_bytes(size, seed)
    // with `prefix` over their start. Used instead of `bytes` when set.
    struct Generated {
        std::uint64_t size = 0;
        std::uint64_t seed = 0;
        std::string prefix{};
    };
    std::optional<Generated> generated{};
};

// A record stored verbatim, for damaged or empty records.
PackageFile raw_record(const std::array<std::uint8_t, 64>& bytes);

// Which copy of each hash table is live in the two-block layout.
enum class LiveCopy { first, second, alternating };

struct PackageRecipe {
    std::string magic = "LIVE";  // the first four bytes (shorter: zero-padded)
    std::uint32_t header_size = DEFAULT_HEADER_SIZE;
    bool read_only = true;  // descriptor flag bit 0: one block per hash table; clear: two
    std::uint32_t file_table_block_number = 0;
    std::optional<std::uint16_t> file_table_block_count;  // default: enough for every record
    std::vector<PackageFile> files;                       // listing records, in order
    // The listing's blocks in chain order, instead of consecutive ones from
    // file_table_block_number (which is then the first).
    std::vector<std::uint32_t> listing_blocks{};
    LiveCopy live_copy = LiveCopy::first;
    // Descriptor's allocated block count; default: up to the last block used.
    std::optional<std::uint32_t> allocated_blocks{};
    // Links written instead of the true ones (block -> next), into a consistent tree.
    std::map<std::uint32_t, std::uint32_t> links{};
    // Header metadata: content type (an arcade title's by default), title id, display name.
    std::uint32_t content_type = 0x000D0000;
    std::uint32_t title_id = 0x584109C2;
    std::string display_name = "Sample Arcade Game";
};

// The package's bytes. Listing blocks come first (from file_table_block_number), then each file
// without an explicit start block in the next free logical blocks; the last block is padded.
// Free blocks are zero, and so are their hash entries.
std::vector<std::uint8_t> build_package(const PackageRecipe& recipe);
// The same package written to `path` with holes where it is zero (large sparse packages);
// throws std::runtime_error "<description>: <path>".
void write_sparse_package(const std::filesystem::path& path, const PackageRecipe& recipe);
// The same package written to `path` whole, every block stored; throws like write_sparse_package.
void write_package_file(const std::filesystem::path& path, const PackageRecipe& recipe);

// Writes the header's own SHA-1 (at 0x32C, over 0x344 up to the first block) for the header
// size and descriptor that `package` holds; call it once they are final. `package` holds at
// least the bytes up to the first block; a header size below the descriptor's end is left as is.
void seal_header(std::span<std::uint8_t> package);

// Backing block (position after the base offset, in blocks) of logical blocks 0..count-1,
// computed by walking the layout table by table.
std::vector<std::uint64_t> backing_blocks(std::uint64_t count, bool read_only);

// Deterministic bytes from a seed (splitmix64).
std::vector<std::uint8_t> pseudo_random_bytes(std::size_t size, std::uint64_t seed);
// The `generated` bytes of a file, held.
std::vector<std::uint8_t> generated_bytes(const PackageFile::Generated& generated);

struct SampleOptions {
    std::uint64_t size_mb = 0;    // total file bytes wanted, in MiB; 0: a small package (~2 MiB)
    std::size_t extra_files = 4;  // files beyond default.xex and the nine required ones
    bool console = false;         // "CON " magic with two blocks per hash table
    // One more entry, named like the launcher's marker and listed right after default.xex, so
    // that an extraction writes it early; its text says it came from the package.
    bool planted_marker = false;
    // More small files with these names, listed last (names a reader must refuse, say).
    std::vector<std::string> also_names{};
};

// The sample's default.xex: always the same 1 MiB of pseudo-random bytes.
std::vector<std::uint8_t> sample_xex_bytes();
// A realistic package: default.xex, the nine required files, a folder placeholder, extras; every
// file's bytes held.
PackageRecipe sample_package_recipe(const SampleOptions& options = {});
// The same package with every file's bytes `generated`, for writing packages of any size.
PackageRecipe sample_package_plan(const SampleOptions& options = {});
// Writes the sample to `path` block by block; throws std::runtime_error "<description>: <path>".
void write_sample_package(const std::filesystem::path& path, const SampleOptions& options = {});

}  // namespace test_support
