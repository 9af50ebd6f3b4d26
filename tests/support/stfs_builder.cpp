#include "support/stfs_builder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "files/files.h"
#include "stfs_extract/required_files.h"

namespace test_support {
namespace {

constexpr std::uint64_t BLOCK = 4096;
constexpr std::uint64_t RECORD = 64;
constexpr std::uint64_t RECORDS_PER_BLOCK = BLOCK / RECORD;
constexpr std::uint64_t GROUP = 170;              // data blocks per level-0 hash table
constexpr std::uint64_t SUPER_GROUP = 170 * 170;  // data blocks per level-1 hash table

std::uint64_t blocks_for(std::uint64_t bytes) {
    return (bytes + BLOCK - 1) / BLOCK;
}

void put_u32_be(std::uint8_t* at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 24);
    at[1] = static_cast<std::uint8_t>(v >> 16);
    at[2] = static_cast<std::uint8_t>(v >> 8);
    at[3] = static_cast<std::uint8_t>(v);
}
void put_u24_le(std::uint8_t* at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
    at[2] = static_cast<std::uint8_t>(v >> 16);
}

std::array<std::uint8_t, RECORD> make_record(const PackageFile& file, std::uint32_t start_block) {
    if (file.raw_record) return *file.raw_record;
    std::array<std::uint8_t, RECORD> r{};
    const std::size_t stored = std::min<std::size_t>(file.name.size(), 40);
    std::memcpy(r.data(), file.name.data(), stored);
    r[0x28] = file.flag_byte.value_or(static_cast<std::uint8_t>(file.name.size() & 0x3F));
    // Block counts of the file, as real packages carry them; the reader does not use them.
    const auto blocks = static_cast<std::uint32_t>(blocks_for(file.bytes.size()));
    put_u24_le(r.data() + 0x29, blocks);
    put_u24_le(r.data() + 0x2C, blocks);
    put_u24_le(r.data() + 0x2F, start_block);
    const auto path = static_cast<std::uint16_t>(file.path_indicator);
    r[0x32] = static_cast<std::uint8_t>(path >> 8);
    r[0x33] = static_cast<std::uint8_t>(path);
    put_u32_be(r.data() + 0x34,
               file.declared_size.value_or(static_cast<std::uint32_t>(file.bytes.size())));
    return r;
}

// Bytes laid out in consecutive logical blocks from `first`.
struct Placement {
    std::uint64_t first;
    std::span<const std::uint8_t> bytes;
};

}  // namespace

PackageFile raw_record(const std::array<std::uint8_t, 64>& bytes) {
    PackageFile file;
    file.raw_record = bytes;
    return file;
}

std::vector<std::uint64_t> backing_blocks(std::uint64_t count, bool read_only) {
    const std::uint64_t blocks_per_table = read_only ? 1 : 2;
    std::vector<std::uint64_t> backing;
    backing.reserve(count);
    std::uint64_t next = 0;
    for (std::uint64_t n = 0; n < count; ++n) {
        // Tables stored just before block n: the level-0 table of its group of 170; the level-1
        // table after the first group and at every further 28,900; the one level-2 table.
        std::uint64_t tables = n % GROUP == 0 ? 1 : 0;
        if (n == GROUP || (n >= SUPER_GROUP && n % SUPER_GROUP == 0)) ++tables;
        if (n == SUPER_GROUP) ++tables;
        next += tables * blocks_per_table;
        backing.push_back(next++);
    }
    return backing;
}

std::vector<std::uint8_t> build_package(const PackageRecipe& recipe) {
    const std::uint64_t base = blocks_for(recipe.header_size) * BLOCK;

    std::vector<Placement> placements;
    const std::uint64_t listing_blocks =
        std::max<std::uint64_t>(1, blocks_for(recipe.files.size() * RECORD));
    std::uint64_t next_free = recipe.file_table_block_number + listing_blocks;
    std::vector<std::uint8_t> listing(listing_blocks * BLOCK, 0);
    for (std::size_t i = 0; i < recipe.files.size(); ++i) {
        const PackageFile& file = recipe.files[i];
        std::uint64_t start = next_free;
        if (file.start_block) start = *file.start_block;
        if (!file.raw_record && !file.bytes.empty()) {
            placements.push_back({start, file.bytes});
            next_free = std::max(next_free, start + blocks_for(file.bytes.size()));
        }
        const auto record = make_record(file, static_cast<std::uint32_t>(start));
        std::memcpy(listing.data() + i * RECORD, record.data(), RECORD);
    }
    placements.insert(placements.begin(), {recipe.file_table_block_number, listing});

    std::uint64_t logical_count = 0;
    for (const auto& p : placements)
        logical_count = std::max(logical_count, p.first + blocks_for(p.bytes.size()));
    const std::vector<std::uint64_t> backing = backing_blocks(logical_count, recipe.read_only);
    const std::uint64_t physical_blocks = logical_count == 0 ? 0 : backing.back() + 1;

    std::vector<std::uint8_t> out(base + physical_blocks * BLOCK, 0);
    std::memcpy(out.data(), recipe.magic.data(), std::min<std::size_t>(recipe.magic.size(), 4));
    put_u32_be(out.data() + 0x340, recipe.header_size);
    std::uint8_t* descriptor = out.data() + 0x379;
    descriptor[0] = 0x24;
    descriptor[2] = recipe.read_only ? 0x01 : 0x00;
    const std::uint16_t count =
        recipe.file_table_block_count.value_or(static_cast<std::uint16_t>(listing_blocks));
    descriptor[3] = static_cast<std::uint8_t>(count);
    descriptor[4] = static_cast<std::uint8_t>(count >> 8);
    put_u24_le(descriptor + 5, recipe.file_table_block_number);

    // Every physical block that no logical block maps to is a hash block.
    std::uint64_t physical = 0;
    for (const std::uint64_t data_block : backing) {
        for (; physical < data_block; ++physical) {
            std::uint8_t* at = out.data() + base + physical * BLOCK;
            for (std::uint64_t i = 0; i < BLOCK; ++i)
                at[i] =
                    static_cast<std::uint8_t>(HASH_BLOCK_PATTERN[i % HASH_BLOCK_PATTERN.size()]);
        }
        physical = data_block + 1;
    }
    for (const auto& p : placements) {
        for (std::uint64_t k = 0; k * BLOCK < p.bytes.size(); ++k) {
            const std::size_t length = static_cast<std::size_t>(
                std::min<std::uint64_t>(BLOCK, p.bytes.size() - k * BLOCK));
            std::memcpy(out.data() + base + backing[p.first + k] * BLOCK,
                        p.bytes.data() + k * BLOCK, length);
        }
    }
    return out;
}

std::vector<std::uint8_t> pseudo_random_bytes(std::size_t size, std::uint64_t seed) {
    std::vector<std::uint8_t> out(size);
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < size; i += 8) {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, size - i));
    }
    return out;
}

std::vector<std::uint8_t> sample_xex_bytes() {
    auto bytes = pseudo_random_bytes(1 << 20, 0x58455832);
    std::memcpy(bytes.data(), "XEX2", 4);
    return bytes;
}

PackageRecipe sample_package_recipe(const SampleOptions& options) {
    static constexpr std::array<std::string_view, 8> EXTRA_NAMES = {
        "audio.xwb",   "music.xwb",   "intro.wmv",  "shaders.bin",
        "credits.txt", "strings.loc", "levels.pak", "nxeart"};
    constexpr std::uint64_t MIB = 1 << 20;

    std::vector<std::string> names(stfs_extract::RAWFILES_NAMES.begin(),
                                   stfs_extract::RAWFILES_NAMES.end());
    for (std::size_t i = 0; i < options.extra_files; ++i) {
        std::string name(EXTRA_NAMES[i % EXTRA_NAMES.size()]);
        if (i >= EXTRA_NAMES.size()) name = std::to_string(i / EXTRA_NAMES.size()) + "_" + name;
        names.push_back(name);
    }

    // Sizes: odd lengths, one of exactly one block, the rest spread by weight. With a size
    // wanted, assets.pix.cmp takes 30% of it, like the large texture archive of real packages.
    std::vector<std::uint64_t> sizes(names.size());
    if (options.size_mb == 0) {
        for (std::size_t i = 0; i < names.size(); ++i)
            sizes[i] = 1000 + 7919 * (i * i % 23) + 37 * i;
        sizes[1] = BLOCK;
    } else {
        const std::uint64_t total = options.size_mb * MIB;
        const std::uint64_t largest = total * 3 / 10;
        const std::uint64_t rest =
            total > largest + MIB ? total - largest - MIB : names.size() * BLOCK;
        constexpr std::size_t LARGEST = 5;  // assets.pix.cmp
        std::uint64_t weight_sum = 0;
        for (std::size_t i = 0; i < names.size(); ++i) weight_sum += i == LARGEST ? 0 : 1 + i % 7;
        for (std::size_t i = 0; i < names.size(); ++i)
            sizes[i] = rest * (1 + i % 7) / weight_sum + 13 * i;
        sizes[LARGEST] = largest;
    }

    PackageRecipe recipe;
    recipe.magic = options.console ? "CON " : "LIVE";
    recipe.read_only = !options.console;
    recipe.files.push_back({.name = "default.xex", .bytes = sample_xex_bytes()});
    if (options.planted_marker) {
        const std::string_view planted = "planted by the package\n";
        recipe.files.push_back(
            {.name = ".extracted_ok", .bytes = {planted.begin(), planted.end()}});
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i == 3) recipe.files.push_back({.name = "media", .path_indicator = -1});  // a folder
        std::uint64_t seed = 0x5EED;
        for (const char c : names[i]) seed = seed * 131 + static_cast<unsigned char>(c);
        recipe.files.push_back({.name = names[i], .bytes = pseudo_random_bytes(sizes[i], seed)});
    }
    return recipe;
}

void write_sample_package(const std::filesystem::path& path, const SampleOptions& options) {
    const auto bytes = build_package(sample_package_recipe(options));
    if (const auto ec = files::write_file(path, bytes))
        throw std::runtime_error(files::describe(ec, path));
}

}  // namespace test_support
