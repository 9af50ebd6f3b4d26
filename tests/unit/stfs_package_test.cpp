#include "stfs_extract/stfs_package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "files/files.h"
#include "support/stfs_builder.h"
#include "support/temp_dir.h"

namespace {

using stfs_extract::StfsError;
using stfs_extract::StfsFileEntry;
using stfs_extract::StfsPackage;
using test_support::build_package;
using test_support::PackageFile;
using test_support::PackageRecipe;

constexpr std::uint64_t BLOCK = stfs_extract::BLOCK_SIZE;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

StfsPackage open(const PackageRecipe& recipe) {
    return StfsPackage("test.pkg", build_package(recipe));
}

PackageFile file(std::string name, std::vector<std::uint8_t> bytes) {
    return {.name = std::move(name), .bytes = std::move(bytes)};
}

// The message thrown by `make`, or "" when nothing is thrown.
template <typename F>
std::string error_of(F make) {
    try {
        make();
    } catch (const StfsError& error) {
        return error.what();
    }
    return "";
}

bool contains_hash_pattern(const std::vector<std::uint8_t>& bytes) {
    const auto& p = test_support::HASH_BLOCK_PATTERN;
    return std::search(bytes.begin(), bytes.end(), p.begin(), p.end()) != bytes.end();
}

TEST(StfsEscapedByteLiteral, Table) {
    const struct {
        std::string bytes, expected;
    } cases[] = {
        {"", "b''"},
        {"LIVE", "b'LIVE'"},
        {std::string("PK\x03\x04", 4), R"(b'PK\x03\x04')"},
        {std::string("CON\0", 4), R"(b'CON\x00')"},
        {"it's", R"(b"it's")"},
        {"say \"hi\"", R"(b'say "hi"')"},
        {"'\"", R"(b'\'"')"},
        {"a\\b", R"(b'a\\b')"},
        {"\t\n\r", R"(b'\t\n\r')"},
        {"\x7f\xff\x80 ~", R"(b'\x7f\xff\x80 ~')"},
        {"\x1b"
         "A",
         R"(b'\x1bA')"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stfs_extract::escaped_byte_literal(c.bytes), c.expected) << c.expected;
    }
}

TEST(StfsOpen, AcceptsEveryMagic) {
    for (const char* magic : {"LIVE", "PIRS", "CON "}) {
        PackageRecipe recipe;
        recipe.magic = magic;
        const StfsPackage package = open(recipe);
        EXPECT_EQ(package.magic(), magic);
    }
}

TEST(StfsOpen, RejectsWrongMagicWithEscapedBytes) {
    const struct {
        std::string magic, expected;
    } cases[] = {
        {std::string("CON\0", 4), "not an STFS package (magic=b'CON\\x00'): test.pkg"},
        {"con ", "not an STFS package (magic=b'con '): test.pkg"},
        {std::string("PK\x03\x04", 4), "not an STFS package (magic=b'PK\\x03\\x04'): test.pkg"},
    };
    for (const auto& c : cases) {
        PackageRecipe recipe;
        recipe.magic = c.magic;
        EXPECT_EQ(error_of([&] { open(recipe); }), c.expected);
    }
}

TEST(StfsOpen, ShortFiles) {
    const struct {
        std::vector<std::uint8_t> data;
        std::string expected;
    } cases[] = {
        {{}, "not an STFS package (magic=b''): short.pkg"},
        {bytes_of("LIV"), "not an STFS package (magic=b'LIV'): short.pkg"},
        {bytes_of("LIVE"), "too short to be an STFS package (4 bytes): short.pkg"},
        {[] {
             auto d = bytes_of("PIRS");
             d.resize(0x380);
             return d;
         }(),
         "too short to be an STFS package (896 bytes): short.pkg"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { StfsPackage("short.pkg", c.data); }), c.expected);
    }
    // The last field read ends at 0x381: that much is enough to open, and nothing is listed.
    auto header_only = build_package({});
    header_only.resize(0x381);
    const StfsPackage package("short.pkg", header_only);
    EXPECT_TRUE(package.list_files().empty());
    EXPECT_TRUE(package.read_file_data(0, 100).empty());
}

TEST(StfsOpen, SystemErrorsNameThePath) {
    const test_support::ScopedTempDir dir;
    const auto missing = dir.path() / "missing.pkg";
    EXPECT_EQ(error_of([&] { StfsPackage{missing}; }),
              "No such file or directory: " + files::path_to_utf8(missing));
    EXPECT_EQ(error_of([&] { StfsPackage{dir.path()}; }),
              "Is a directory: " + files::path_to_utf8(dir.path()));
}

TEST(StfsOpen, OnlyRegularFilesAndAtOnce) {
    const test_support::ScopedTempDir dir;
    // Opening a FIFO for reading would wait for a writer forever.
    const auto fifo = dir.path() / "package.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::filesystem::path& path : {fifo, std::filesystem::path("/dev/zero")}) {
        EXPECT_EQ(error_of([&] { StfsPackage{path}; }),
                  "Not a regular file: " + files::path_to_utf8(path));
    }
    // A link to a package is followed.
    PackageRecipe recipe;
    recipe.files = {file("a", bytes_of("abc"))};
    ASSERT_FALSE(files::write_file(dir.path() / "real.pkg", build_package(recipe)));
    std::filesystem::create_symlink(dir.path() / "real.pkg", dir.path() / "link.pkg");
    EXPECT_EQ(StfsPackage(dir.path() / "link.pkg").read_file_data(1, 3), bytes_of("abc"));
}

TEST(StfsOpen, SizesNoPackageCanHave) {
    const test_support::ScopedTempDir dir;
    const auto path = dir.path() / "huge.pkg";
    ASSERT_FALSE(files::write_file(path, build_package({})));
    // The last block a 24-bit number reaches ends here (one hash block per table, base 0xA000).
    const std::uint64_t largest = 0xA000 + (0xFFFFFFull + 99272 + 1) * BLOCK;
    std::filesystem::resize_file(path, largest);
    EXPECT_EQ(StfsPackage(path).size(), largest);
    std::filesystem::resize_file(path, largest + 1);
    EXPECT_EQ(error_of([&] { StfsPackage{path}; }),
              "too large to be an STFS package (" + std::to_string(largest + 1) +
                  " bytes, more than its block numbers reach): " + files::path_to_utf8(path));
}

TEST(StfsOpen, KeepsOnlyTheHeaderAndReadsFilesFromDisk) {
    const test_support::ScopedTempDir dir;
    const auto path = dir.path() / "p.pkg";
    PackageRecipe recipe;
    recipe.files = {file("a", bytes_of("first"))};
    ASSERT_FALSE(files::write_file(path, build_package(recipe)));
    const StfsPackage package(path);
    // Bytes changed after opening are the bytes read: nothing was held in memory.
    recipe.files = {file("a", bytes_of("later"))};
    ASSERT_FALSE(files::write_file(path, build_package(recipe)));
    EXPECT_EQ(package.read_file_data(1, 5), bytes_of("later"));
    // A package that shrinks reads as one that ends there.
    std::filesystem::resize_file(path, 0xA000 + 2 * BLOCK + 2);  // hash, listing, file
    EXPECT_EQ(package.read_file_data(1, 5), bytes_of("la"));
}

TEST(StfsOpen, ReadsHeaderFieldsFromFile) {
    const test_support::ScopedTempDir dir;
    const auto path = dir.path() / "pkg with space.pkg";
    PackageRecipe recipe;
    recipe.file_table_block_number = 2;
    recipe.file_table_block_count = 3;
    ASSERT_FALSE(files::write_file(path, build_package(recipe)));
    const StfsPackage package(path);
    EXPECT_EQ(package.path(), path);
    EXPECT_EQ(package.magic(), "LIVE");
    EXPECT_EQ(package.header_size(), 0x971Au);
    EXPECT_EQ(package.base_offset(), 0xA000u);
    EXPECT_EQ(package.file_table_block_number(), 2u);
    EXPECT_EQ(package.file_table_block_count(), 3u);
    EXPECT_TRUE(package.is_read_only());
}

TEST(StfsOpen, BaseOffsetRoundsHeaderSizeUp) {
    const struct {
        std::uint32_t header_size;
        std::uint64_t base;
    } cases[] = {{0x971A, 0xA000}, {0xA000, 0xA000}, {0xA001, 0xB000},
                 {0x400, 0x1000},  {0, 0},           {0xFFFFFFFF, 0x100000000}};
    for (const auto& c : cases) {
        auto data = build_package({});
        data[0x340] = static_cast<std::uint8_t>(c.header_size >> 24);
        data[0x341] = static_cast<std::uint8_t>(c.header_size >> 16);
        data[0x342] = static_cast<std::uint8_t>(c.header_size >> 8);
        data[0x343] = static_cast<std::uint8_t>(c.header_size);
        const StfsPackage package("p", data);
        EXPECT_EQ(package.header_size(), c.header_size);
        EXPECT_EQ(package.base_offset(), c.base) << c.header_size;
    }
}

TEST(StfsAddressing, WorkedValuesForBothLayouts) {
    const struct {
        bool read_only;
        std::uint64_t n, count, backing;
    } cases[] = {
        {true, 0, 1, 1},      {true, 169, 1, 170},        {true, 170, 3, 173},
        {true, 340, 4, 344},  {true, 28899, 171, 29070},  {true, 28900, 174, 29074},
        {false, 0, 2, 2},     {false, 169, 2, 171},       {false, 170, 6, 176},
        {false, 340, 8, 348}, {false, 28899, 342, 29241}, {false, 28900, 348, 29248},
    };
    for (const auto& c : cases) {
        PackageRecipe recipe;
        recipe.read_only = c.read_only;
        const StfsPackage package = open(recipe);
        EXPECT_EQ(package._hash_blocks_before(c.n), c.count) << c.read_only << " n=" << c.n;
        EXPECT_EQ(package._block_offset(c.n), 0xA000 + c.backing * BLOCK)
            << c.read_only << " n=" << c.n;
    }
}

// Laid out by hand, not by the package builder, so that the builder and the reader cannot
// agree on a wrong meaning of descriptor flag bit 0: set, one block per hash table; clear, two.
TEST(StfsAddressing, DescriptorFlagBit0FromHandLaidHeader) {
    const struct {
        std::uint8_t flags;
        std::uint64_t listing_backing_block;  // logical block 0
        std::uint64_t block_170_backing;
    } cases[] = {{0x01, 1, 173}, {0x03, 1, 173}, {0x00, 2, 176}, {0x02, 2, 176}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> data(0x4000, 0);
        std::memcpy(data.data(), "LIVE", 4);
        data[0x343] = 0x10;  // header size 0x10: blocks start at 0x1000
        data[0x379 + 0x02] = c.flags;
        data[0x379 + 0x03] = 1;  // one listing block, at logical block 0
        // One record at each place the listing could be; only the right one may be read.
        for (const auto& [backing, name] :
             {std::pair{1u, "one_table.bin"}, {2u, "two_tables.bin"}}) {
            std::uint8_t* record = data.data() + 0x1000 + backing * 0x1000;
            std::memcpy(record, name, std::strlen(name));
            record[0x28] = static_cast<std::uint8_t>(std::strlen(name));
            record[0x37] = 1;  // size 1
        }
        const StfsPackage package("hand.pkg", data);
        EXPECT_EQ(package._block_offset(0), 0x1000 + c.listing_backing_block * BLOCK) << +c.flags;
        EXPECT_EQ(package._block_offset(170), 0x1000 + c.block_170_backing * BLOCK) << +c.flags;
        const auto entries = package.list_files();
        ASSERT_EQ(entries.size(), 1u) << +c.flags;
        EXPECT_EQ(entries[0].name,
                  c.listing_backing_block == 1 ? "one_table.bin" : "two_tables.bin");
    }
}

TEST(StfsAddressing, AgreesWithTheBuilderLayout) {
    for (const bool read_only : {true, false}) {
        PackageRecipe recipe;
        recipe.read_only = read_only;
        recipe.header_size = 0x1000;
        const StfsPackage package = open(recipe);
        const auto backing = test_support::backing_blocks(3 * 28900 + 500, read_only);
        for (std::uint64_t n = 0; n < backing.size(); ++n) {
            ASSERT_EQ(package._block_offset(n), 0x1000 + backing[n] * BLOCK) << read_only << n;
        }
    }
}

TEST(StfsAddressing, OffsetsOf24BitBlockNumbersNeedNoMoreThan64Bits) {
    const StfsPackage package = open({});
    // (0xFFFFFF + 98,690 + 581 + 1 hash blocks) times 4096 is beyond 32 bits.
    EXPECT_EQ(package._block_offset(0xFFFFFF), 0xA000 + (0xFFFFFFull + 99272) * BLOCK);
}

TEST(StfsReadBlock, PastTheEndIsShortThenEmpty) {
    PackageRecipe recipe;
    recipe.files = {file("a", std::vector<std::uint8_t>(2 * BLOCK, 7))};
    auto data = build_package(recipe);
    // Listing at logical 0 (backing 1), file at logical 1-2 (backing 2-3); cut block 2 short.
    data.resize(0xA000 + 3 * BLOCK + 10);
    const StfsPackage package("p", data);
    EXPECT_EQ(package._read_block(1).size(), BLOCK);
    EXPECT_EQ(package._read_block(2).size(), 10u);
    EXPECT_TRUE(package._read_block(3).empty());
    EXPECT_TRUE(package._read_block(0xFFFFFF).empty());
}

TEST(StfsListing, AcceptsAndSkipsRecords) {
    std::array<std::uint8_t, 64> empty{};
    auto first_byte_zero = empty;
    std::memcpy(first_byte_zero.data() + 1, "bcd", 3);
    first_byte_zero[0x28] = 4;

    PackageRecipe recipe;
    recipe.files = {
        file("default.xex", bytes_of("xex")),
        test_support::raw_record(empty),
        file("with spaces in it.bin", bytes_of("s")),
        {.name = "ten_chars_", .bytes = bytes_of("t"), .flag_byte = 0x4A},
        {.name = std::string(40, 'n'), .bytes = bytes_of("x"), .flag_byte = 0x29},
        file(std::string(40, 'f'), bytes_of("forty")),
        file("a/b", bytes_of("x")),
        file("c:d", bytes_of("x")),
        file("line\nbreak", bytes_of("x")),
        file("caf\xc3\xa9", bytes_of("x")),
        file("star*", bytes_of("x")),
        {.name = "nolength", .bytes = bytes_of("x"), .flag_byte = 0xC0},
        test_support::raw_record(first_byte_zero),
        test_support::raw_record(empty),
        file("Under_score-1.2", bytes_of("u")),
        {.name = ".", .path_indicator = 0x1234},
        {.name = "..", .path_indicator = -2},
    };
    const StfsPackage package = open(recipe);
    const std::vector<StfsFileEntry> expected = {
        {"default.xex", 1, 3, -1},
        {"with spaces in it.bin", 2, 1, -1},
        {"ten_chars_", 3, 1, -1},
        {std::string(40, 'f'), 5, 5, -1},
        {"Under_score-1.2", 12, 1, -1},
        {".", 13, 0, 0x1234},
        {"..", 13, 0, -2},
    };
    EXPECT_EQ(package.list_files(), expected);
}

TEST(StfsListing, SkipsSizesAndStartBlocksBeyondThePackage) {
    PackageRecipe recipe;
    recipe.header_size = 0x1000;
    recipe.files = {file("fits", bytes_of("abc"))};
    const std::uint32_t length = static_cast<std::uint32_t>(build_package(recipe).size());
    ASSERT_EQ(length % BLOCK, 0u);
    const std::uint32_t last_block = length / BLOCK;
    recipe.files = {
        file("fits", bytes_of("abc")),
        {.name = "size_equal", .start_block = 1, .declared_size = length},
        {.name = "size_over", .start_block = 1, .declared_size = length + 1},
        {.name = "start_at_end", .start_block = last_block, .declared_size = 1},
        {.name = "start_past", .start_block = last_block + 1, .declared_size = 1},
        {.name = "start_max", .start_block = 0xFFFFFF, .declared_size = 1},
    };
    const auto data = build_package(recipe);
    ASSERT_EQ(data.size(), length);
    const StfsPackage package("p", data);
    const std::vector<StfsFileEntry> expected = {
        {"fits", 1, 3, -1},
        {"size_equal", 1, length, -1},
        {"start_at_end", last_block, 1, -1},
    };
    EXPECT_EQ(package.list_files(), expected);
}

TEST(StfsListing, TwoBlocksFrom169ContinueAfterTheHashTables) {
    for (const bool read_only : {true, false}) {
        PackageRecipe recipe;
        recipe.read_only = read_only;
        recipe.file_table_block_number = 169;
        for (int i = 0; i < 70; ++i)
            recipe.files.push_back(file(std::string("f").append(std::to_string(i)), bytes_of("d")));
        const StfsPackage package = open(recipe);
        ASSERT_EQ(package.file_table_block_count(), 2u);
        // The second listing block is logical 170: backing 173, or 176 with doubled tables.
        EXPECT_EQ(package._block_offset(170), 0xA000 + (read_only ? 173 : 176) * BLOCK);
        const auto entries = package.list_files();
        ASSERT_EQ(entries.size(), 70u) << read_only;
        EXPECT_EQ(entries[64].name, "f64");
        EXPECT_EQ(entries[69].name, "f69");
        EXPECT_EQ(package.read_file_data(entries[69].start_block, 1), bytes_of("d"));
    }
}

TEST(StfsListing, HugeBlockCountOrNumberIsBounded) {
    PackageRecipe recipe;
    recipe.files = {file("a", bytes_of("abc"))};
    recipe.file_table_block_count = 65535;
    EXPECT_EQ(open(recipe).list_files().size(), 1u);

    auto data = build_package({});
    data[0x379 + 3] = data[0x379 + 4] = 0xFF;
    data[0x379 + 5] = data[0x379 + 6] = data[0x379 + 7] = 0xFF;
    const StfsPackage far("p", data);
    EXPECT_EQ(far.file_table_block_number(), 0xFFFFFFu);
    EXPECT_EQ(far.file_table_block_count(), 65535u);
    EXPECT_TRUE(far.list_files().empty());
}

TEST(StfsListing, PartialRecordAtTheEndIsDropped) {
    PackageRecipe recipe;
    recipe.header_size = 0x1000;
    recipe.files = {file("one", {}), file("two", {})};
    auto data = build_package(recipe);
    data.resize(0x1000 + BLOCK + 64 + 63);  // block 0 is the hash block, then the listing
    EXPECT_EQ(StfsPackage("p", data).list_files().size(), 1u);
}

TEST(StfsReadFile, BlockCountsAndHashBoundaries) {
    for (const bool read_only : {true, false}) {
        const auto a = test_support::pseudo_random_bytes(BLOCK, 1);
        const auto b = test_support::pseudo_random_bytes(BLOCK + 1, 2);
        const auto across = test_support::pseudo_random_bytes(3 * BLOCK - 5, 3);
        PackageRecipe recipe;
        recipe.read_only = read_only;
        recipe.files = {
            file("a", a), file("b", b), {.name = "across", .bytes = across, .start_block = 168}};
        const StfsPackage package = open(recipe);
        const auto entries = package.list_files();
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(package.read_file_data(1, BLOCK), a) << read_only;
        // 4097 bytes: all of logical block 2 and the first byte of block 3.
        EXPECT_EQ(package.read_file_data(2, BLOCK + 1), b) << read_only;
        std::vector<std::uint8_t> two_blocks = package._read_block(2);
        two_blocks.push_back(package._read_block(3)[0]);
        EXPECT_EQ(two_blocks, b);
        // Blocks 168, 169, 170: the hash tables between 169 and 170 are stepped over.
        const auto read_across =
            package.read_file_data(168, static_cast<std::uint32_t>(across.size()));
        EXPECT_EQ(read_across, across) << read_only;
        EXPECT_FALSE(contains_hash_pattern(read_across));
        EXPECT_TRUE(package.read_file_data(1, 0).empty());
    }
}

TEST(StfsReadFile, ShortAtTheEndOfThePackage) {
    PackageRecipe recipe;
    recipe.files = {file("big", test_support::pseudo_random_bytes(5 * BLOCK, 9))};
    const auto full = build_package(recipe);
    const auto expected = recipe.files[0].bytes;
    for (const std::uint64_t cut :
         {std::uint64_t{0}, std::uint64_t{1}, BLOCK, 2 * BLOCK + 7, 5 * BLOCK}) {
        auto data = full;
        data.resize(data.size() - cut);
        const StfsPackage package("p", data);
        const auto read = package.read_file_data(1, 5 * BLOCK);
        ASSERT_EQ(read.size(), 5 * BLOCK - cut);
        EXPECT_TRUE(std::equal(read.begin(), read.end(), expected.begin()));
    }
}

TEST(StfsReadFile, AllocatesNoMoreThanThePackageHolds) {
    PackageRecipe recipe;
    recipe.files = {file("a", bytes_of("abc"))};
    const StfsPackage package = open(recipe);
    const auto from_start = package.read_file_data(0, 0xFFFFFFFF);
    EXPECT_LE(from_start.capacity(), package.size());
    EXPECT_EQ(from_start.size(), 2 * BLOCK);  // listing block and the file's block
    EXPECT_TRUE(package.read_file_data(0xFFFFFF, 0xFFFFFFFF).empty());
    EXPECT_TRUE(package.read_file_data(0xFFFFFFFF, 0xFFFFFFFF).empty());
}

}  // namespace
