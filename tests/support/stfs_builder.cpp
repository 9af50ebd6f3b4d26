#include "support/stfs_builder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <stdexcept>

#include "files/files.h"
#include "launcher/core/game_files.h"
#include "stfs_extract/sha1.h"
#include "support/file_io.h"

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

}  // namespace

PackageFile raw_record(const std::array<std::uint8_t, 64>& bytes) {
    PackageFile file;
    file.raw_record = bytes;
    return file;
}

void seal_header(std::span<std::uint8_t> package) {
    constexpr std::size_t DIGEST = 0x32C, FROM = 0x344, DESCRIPTOR_END = 0x379 + 0x24;
    if (package.size() < DESCRIPTOR_END) return;
    const std::uint32_t header_size = std::uint32_t{package[0x340]} << 24 |
                                      std::uint32_t{package[0x341]} << 16 |
                                      std::uint32_t{package[0x342]} << 8 | package[0x343];
    const std::uint64_t base = blocks_for(header_size) * BLOCK;
    if (base < DESCRIPTOR_END || base > package.size()) return;
    stfs_extract::Sha1 sha1;
    const auto digest = sha1.digest(package.subspan(FROM, static_cast<std::size_t>(base - FROM)));
    std::memcpy(package.data() + DIGEST, digest.data(), digest.size());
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

namespace {

constexpr std::uint64_t ENTRY = 24;
constexpr std::uint32_t END_OF_CHAIN = 0xFFFFFF;

using Block = std::array<std::uint8_t, BLOCK>;

// Package bytes as the blocks that are not all zero, by offset, and the length.
struct Image {
    std::uint64_t size = 0;
    std::map<std::uint64_t, std::vector<std::uint8_t>> chunks;
};

void put_u24_be(std::uint8_t* at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 16);
    at[1] = static_cast<std::uint8_t>(v >> 8);
    at[2] = static_cast<std::uint8_t>(v);
}

Block pattern_block() {
    Block block;
    for (std::uint64_t i = 0; i < BLOCK; ++i)
        block[i] = static_cast<std::uint8_t>(HASH_BLOCK_PATTERN[i % HASH_BLOCK_PATTERN.size()]);
    return block;
}

Image build_image(const PackageRecipe& recipe) {
    const std::uint64_t base = blocks_for(recipe.header_size) * BLOCK;
    std::map<std::uint32_t, Block> data;          // used logical blocks
    std::map<std::uint32_t, std::uint32_t> next;  // their links
    // Lays `bytes` into `chain` (consecutive from `first` when empty); returns the blocks used.
    const auto place = [&](std::span<const std::uint8_t> bytes, std::uint64_t first,
                           const std::vector<std::uint32_t>& chain) {
        std::vector<std::uint32_t> blocks = chain;
        for (std::uint64_t k = blocks.size(); k < blocks_for(bytes.size()); ++k)
            blocks.push_back(static_cast<std::uint32_t>(first + k));
        for (std::size_t k = 0; k < blocks.size(); ++k) {
            Block block{};
            if (k * BLOCK < bytes.size())
                std::memcpy(block.data(), bytes.data() + k * BLOCK,
                            std::min<std::size_t>(BLOCK, bytes.size() - k * BLOCK));
            data[blocks[k]] = block;
            next[blocks[k]] = k + 1 < blocks.size() ? blocks[k + 1] : END_OF_CHAIN;
        }
    };

    const std::uint64_t listing_count =
        std::max<std::uint64_t>(1, blocks_for(recipe.files.size() * RECORD));
    const std::uint32_t listing_first = recipe.listing_blocks.empty()
                                            ? recipe.file_table_block_number
                                            : recipe.listing_blocks.front();
    std::uint64_t next_free = listing_first + listing_count;
    for (const std::uint32_t b : recipe.listing_blocks)
        next_free = std::max<std::uint64_t>(next_free, b + 1);
    std::vector<std::uint8_t> listing(listing_count * BLOCK, 0);
    for (std::size_t i = 0; i < recipe.files.size(); ++i) {
        const PackageFile& file = recipe.files[i];
        std::uint64_t start = next_free;
        if (!file.blocks.empty()) start = file.blocks.front();
        if (file.start_block) start = *file.start_block;
        if (!file.raw_record && !file.bytes.empty()) {
            place(file.bytes, start, file.blocks);
            next_free = std::max(next_free, start + blocks_for(file.bytes.size()));
            for (const std::uint32_t b : file.blocks)
                next_free = std::max<std::uint64_t>(next_free, b + 1);
        }
        const auto record = make_record(file, static_cast<std::uint32_t>(start));
        std::memcpy(listing.data() + i * RECORD, record.data(), RECORD);
    }
    place(listing, listing_first, recipe.listing_blocks);
    for (const auto& [block, link] : recipe.links) next[block] = link;

    const std::uint64_t used = data.empty() ? 0 : data.rbegin()->first + 1;
    const std::uint64_t allocated =
        recipe.allocated_blocks.value_or(static_cast<std::uint32_t>(used));
    const int level = allocated <= GROUP ? 0 : allocated <= SUPER_GROUP ? 1 : 2;
    const std::uint64_t tables0 = std::max<std::uint64_t>(1, (allocated + GROUP - 1) / GROUP);
    const std::uint64_t tables1 = (tables0 + GROUP - 1) / GROUP;
    const std::uint64_t logical = std::max({used, allocated, (tables0 - 1) * GROUP + 1});
    const std::vector<std::uint64_t> backing = backing_blocks(logical, recipe.read_only);
    const std::uint64_t copies = recipe.read_only ? 1 : 2;

    Image image;
    image.size = base + (backing[std::max(used, allocated == 0 ? 1 : allocated) - 1] + 1) * BLOCK;
    // At least the descriptor, even where blocks start earlier (and overwrite it).
    std::vector<std::uint8_t> header(std::max<std::uint64_t>(base, 0x400), 0);
    std::memcpy(header.data(), recipe.magic.data(), std::min<std::size_t>(recipe.magic.size(), 4));
    put_u32_be(header.data() + 0x340, recipe.header_size);
    std::uint8_t* descriptor = header.data() + 0x379;
    descriptor[0] = 0x24;
    const std::uint16_t count =
        recipe.file_table_block_count.value_or(static_cast<std::uint16_t>(listing_count));
    descriptor[3] = static_cast<std::uint8_t>(count);
    descriptor[4] = static_cast<std::uint8_t>(count >> 8);
    put_u24_le(descriptor + 5, listing_first);
    put_u32_be(descriptor + 0x1C, static_cast<std::uint32_t>(allocated));

    const auto put = [&](std::uint64_t physical, const Block& block) {
        if (std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; })) return;
        image.chunks[base + physical * BLOCK] = {block.begin(), block.end()};
    };
    for (const auto& [block, bytes] : data) put(backing[block], bytes);

    // The first copy's block of each table, from where the data blocks sit.
    const auto first_copy = [&](int table_level, std::uint64_t index) {
        std::uint64_t level0 = index;
        if (table_level >= 1) level0 = index == 0 ? 1 : index * GROUP;
        if (table_level == 2) level0 = GROUP;
        return backing[level0 * GROUP] - copies * (1 + static_cast<std::uint64_t>(table_level));
    };
    const auto second_live = [&](int table_level, std::uint64_t index) {
        if (recipe.read_only) return false;
        if (recipe.live_copy == LiveCopy::alternating) return (table_level + index) % 2 == 1;
        return recipe.live_copy == LiveCopy::second;
    };
    // Writes a table's live and stale copies; returns its entry for the parent.
    const Block stale = pattern_block();
    const auto store_table = [&](int table_level, std::uint64_t index, const Block& table,
                                 std::uint8_t* parent_entry) {
        const bool second = second_live(table_level, index);
        const std::uint64_t at = first_copy(table_level, index);
        put(at + (second ? 1 : 0), table);
        if (copies == 2) put(at + (second ? 0 : 1), stale);
        stfs_extract::Sha1 sha1;
        const auto digest = sha1.digest(table);
        std::memcpy(parent_entry, digest.data(), digest.size());
        parent_entry[20] = static_cast<std::uint8_t>(second ? 0x40 : 0x00);
    };

    std::vector<Block> level1(level == 2 ? tables1 : 1, Block{});
    Block top_parent{};  // entry 0 of it is the descriptor's top hash and live flag
    stfs_extract::Sha1 sha1;
    for (std::uint64_t t = 0; t < tables0; ++t) {
        Block table{};
        for (std::uint64_t i = 0; i < GROUP; ++i) {
            const auto block = static_cast<std::uint32_t>(t * GROUP + i);
            const auto found = data.find(block);
            if (found == data.end()) continue;
            std::uint8_t* entry = table.data() + i * ENTRY;
            const auto digest = sha1.digest(found->second);
            std::memcpy(entry, digest.data(), digest.size());
            entry[20] = 0x80;
            put_u24_be(entry + 21, next[block]);
        }
        std::uint8_t* parent =
            level == 0 ? top_parent.data() : level1[t / GROUP].data() + t % GROUP * ENTRY;
        store_table(0, t, table, parent);
    }
    if (level == 1) store_table(1, 0, level1[0], top_parent.data());
    if (level == 2) {
        Block level2{};
        for (std::uint64_t k = 0; k < tables1; ++k)
            store_table(1, k, level1[k], level2.data() + k * ENTRY);
        store_table(2, 0, level2, top_parent.data());
    }
    std::memcpy(descriptor + 0x08, top_parent.data(), 20);
    descriptor[2] = static_cast<std::uint8_t>((recipe.read_only ? 0x01 : 0x00) |
                                              ((top_parent[20] & 0x40) ? 0x02 : 0x00));
    seal_header(header);
    image.chunks[0] = std::move(header);
    return image;
}

}  // namespace

std::vector<std::uint8_t> build_package(const PackageRecipe& recipe) {
    const Image image = build_image(recipe);
    std::vector<std::uint8_t> out(image.size, 0);
    for (const auto& [offset, bytes] : image.chunks)
        std::memcpy(out.data() + offset, bytes.data(),
                    std::min<std::uint64_t>(bytes.size(), out.size() - offset));
    return out;
}

void write_sparse_package(const std::filesystem::path& path, const PackageRecipe& recipe) {
    const Image image = build_image(recipe);
    std::error_code ec;
    {
        files::UniqueFile out = files::open_file(path, "wb");
        if (!out) throw std::runtime_error(files::describe({errno, std::generic_category()}, path));
        for (const auto& [offset, bytes] : image.chunks) {
            if (files::seek_to(out.get(), offset) ||
                std::fwrite(bytes.data(), 1, bytes.size(), out.get()) != bytes.size())
                throw std::runtime_error(files::describe({errno, std::generic_category()}, path));
        }
    }
    std::filesystem::resize_file(files::system_path(path), image.size, ec);
    if (ec) throw std::runtime_error(files::describe(ec, path));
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

    std::vector<std::string> names(launcher::RAWFILES_NAMES.begin(),
                                   launcher::RAWFILES_NAMES.end());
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
    if (const auto ec = test_support::write_file(path, bytes))
        throw std::runtime_error(files::describe(ec, path));
}

}  // namespace test_support
