/*
 * Tests the STFS package reader against packages that the test builder makes from a PackageRecipe,
 * either in memory or written to disk, and then opens as StfsPackage. Most tests build a recipe,
 * change a field or flip bytes, and compare the results or the thrown StfsError text. reader_of
 * exposes the reader's addressing (_block_offset, _hash_blocks_before, _read_block, _chain,
 * _table_offset), so worked block numbers can be checked directly. Damage arrives as StfsDamage
 * with a Fault of damaged or incomplete and a message from damage_message naming what was hit and
 * the package path. The last tests cover HashPool, which hashes blocks on the caller and worker
 * threads.
 */
#include "stfs_extract/stfs_package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files/files.h"
#include "stfs_extract/internal/hash_pool.h"
#include "stfs_extract/internal/package_reader.h"
#include "support/file_io.h"
#include "support/stfs_builder.h"
#include "support/temp_dir.h"

namespace {

using stfs_extract::reader_of;
using stfs_extract::StfsError;
using stfs_extract::StfsFileEntry;
using stfs_extract::StfsPackage;
using test_support::build_package;
using test_support::PackageFile;
using test_support::PackageRecipe;

// Block size in bytes; every expected offset below is a base offset plus a backing block number
// times this.
constexpr std::uint64_t BLOCK = stfs_extract::BLOCK_SIZE;

// The text's bytes without a terminating zero.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Opens an in-memory package built from the recipe under the name test.pkg, which is the name the
// expected error messages end with.
StfsPackage open(const PackageRecipe& recipe) {
    return StfsPackage("test.pkg", build_package(recipe));
}

PackageFile file(std::string name, std::vector<std::uint8_t> bytes) {
    return {.name = std::move(name), .bytes = std::move(bytes)};
}

// The message thrown by `make`, or "" when nothing is thrown.
template <typename F>
std::string error_of(F make) {
    // Only StfsError is caught; any other exception escapes and fails the test instead of reading
    // as a message.
    try {
        make();
    } catch (const StfsError& error) {
        return error.what();
    }
    return "";
}

// True when the builder's hash-block pattern appears anywhere in the bytes, which would mean a
// hash table had been returned as file data.
bool contains_hash_pattern(const std::vector<std::uint8_t>& bytes) {
    const auto& p = test_support::HASH_BLOCK_PATTERN;
    return std::search(bytes.begin(), bytes.end(), p.begin(), p.end()) != bytes.end();
}

// The literal uses single quotes unless the bytes hold a single quote and no double quote. It
// escapes backslash, the quote in use, tab, newline and carriage return by name, and other bytes
// outside printable ASCII as \x with two lowercase hex digits. The 0x1b case is split into two
// literals so that A is not taken into the hex escape.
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

// Each of the three accepted magics is kept and reported exactly as given.
TEST(StfsOpen, AcceptsEveryMagic) {
    for (const char* magic : {"LIVE", "PIRS", "CON "}) {
        PackageRecipe recipe;
        recipe.magic = magic;
        const StfsPackage package = open(recipe);
        EXPECT_EQ(package.magic(), magic);
    }
}

// A magic that differs in case or in one byte is refused, and the message shows its bytes escaped
// as in the table above.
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

// Below four bytes the magic itself is cut, so it reads as a wrong magic; once the magic is
// present, a file shorter than the header fields is refused with its byte count, e.g. 0x398 is 920
// bytes.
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
             d.resize(0x398);
             return d;
         }(),
         "too short to be an STFS package (920 bytes): short.pkg"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { StfsPackage("short.pkg", c.data); }), c.expected);
    }
    // The last field read ends at 0x399: that much is read, but the header's digest covers it up
    // to the first block.
    auto header_only = build_package({});
    // Every field parses here, so the cut is reported as a copy ending inside its header rather
    // than as a file too short.
    header_only.resize(0x399);
    EXPECT_EQ(error_of([&] { StfsPackage("short.pkg", header_only); }),
              "This package is incomplete: it ends inside its header, so the copy did not "
              "finish. Copy the package from the console again, then extract it once more: "
              "short.pkg");
}

// Errors from the operating system come as their system text followed by the UTF-8 path: first a
// missing file, then a directory given as a package.
TEST(StfsOpen, SystemErrorsNameThePath) {
    const test_support::ScopedTempDir dir;
    const auto missing = dir.path() / "missing.pkg";
    EXPECT_EQ(error_of([&] { StfsPackage{missing}; }),
              "No such file or directory: " + files::path_to_utf8(missing));
    EXPECT_EQ(error_of([&] { StfsPackage{dir.path()}; }),
              "Is a directory: " + files::path_to_utf8(dir.path()));
}

// A FIFO and a character device are both refused by their type alone, with the same message naming
// the path.
TEST(StfsOpen, OnlyRegularFilesAndAtOnce) {
    const test_support::ScopedTempDir dir;
    // Opening a FIFO for reading would wait for a writer forever.
    const auto fifo = dir.path() / "package.fifo";
    // The test stops here if the FIFO cannot be made; 0600 gives only the owner read and write.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::filesystem::path& path : {fifo, std::filesystem::path("/dev/zero")}) {
        EXPECT_EQ(error_of([&] { StfsPackage{path}; }),
                  "Not a regular file: " + files::path_to_utf8(path));
    }
    // A link to a package is followed.
    PackageRecipe recipe;
    recipe.files = {file("a", bytes_of("abc"))};
    ASSERT_FALSE(test_support::write_file(dir.path() / "real.pkg", build_package(recipe)));
    std::filesystem::create_symlink(dir.path() / "real.pkg", dir.path() / "link.pkg");
    // Reading through the symlink returns file a's three bytes from logical block 1.
    EXPECT_EQ(StfsPackage(dir.path() / "link.pkg").read_file_data(1, 3), bytes_of("abc"));
}

TEST(StfsOpen, SizesNoPackageCanHave) {
    const test_support::ScopedTempDir dir;
    const auto path = dir.path() / "huge.pkg";
    ASSERT_FALSE(test_support::write_file(path, build_package({})));
    // The last block a 24-bit number reaches ends here (one hash block per table, base 0xA000).
    const std::uint64_t largest = 0xA000 + (0xFFFFFFull + 99272 + 1) * BLOCK;
    // The size is set by extending the file, so nothing beyond the header needs writing; at
    // exactly the limit the package opens and reports that size.
    std::filesystem::resize_file(path, largest);
    EXPECT_EQ(StfsPackage(path).size(), largest);
    // One byte past the last reachable block is refused by size alone, before any table is read.
    std::filesystem::resize_file(path, largest + 1);
    EXPECT_EQ(error_of([&] { StfsPackage{path}; }),
              "too large to be an STFS package (" + std::to_string(largest + 1) +
                  " bytes, more than its block numbers reach): " + files::path_to_utf8(path));
}

// A package reads its file on each request rather than keeping the bytes from opening, yet every
// read is checked against the hash tree that was verified at opening.
TEST(StfsOpen, ReadsFilesFromDiskAndHoldsThemToWhatOpeningChecked) {
    const test_support::ScopedTempDir dir;
    const auto path = dir.path() / "p.pkg";
    PackageRecipe recipe;
    recipe.files = {file("a", bytes_of("first"))};
    ASSERT_FALSE(test_support::write_file(path, build_package(recipe)));
    {
        const StfsPackage package(path);
        EXPECT_EQ(package.read_file_data(1, 5, "a"), bytes_of("first"));
    }
    const StfsPackage package(path);
    // Rewritten after opening, with a tree of its own: read from disk, and refused.
    recipe.files = {file("a", bytes_of("later"))};
    ASSERT_FALSE(test_support::write_file(path, build_package(recipe)));
    const auto rewritten = error_of([&] { package.read_file_data(1, 5, "a"); });
    EXPECT_TRUE(rewritten.starts_with("This package is damaged: ")) << rewritten;
    // A package that shrinks reads as one that ends there.
    const StfsPackage reopened(path);
    // Two full blocks after the base and then two bytes, so the cut falls inside file a's block
    // and the read reports a copy cut short inside a.
    std::filesystem::resize_file(path, 0xA000 + 2 * BLOCK + 2);  // hash, listing, file
    EXPECT_EQ(error_of([&] { reopened.read_file_data(1, 5, "a"); }),
              "This package is incomplete: it ends inside the file \u201ca\u201d, so the copy "
              "did not finish. Copy the package from the console again, then extract it once "
              "more: " +
                  files::path_to_utf8(path));
}

// 130 empty records at 64 per listing block need three listing blocks; starting at block 2 they
// reach block 4, which gives 5 allocated blocks. The default header size 0x971A rounds up to a
// base of 0xA000.
TEST(StfsOpen, ReadsHeaderFieldsFromFile) {
    const test_support::ScopedTempDir dir;
    const auto path = dir.path() / "pkg with space.pkg";
    PackageRecipe recipe;
    recipe.file_table_block_number = 2;
    for (int i = 0; i < 130; ++i)
        recipe.files.push_back(file(std::string("f").append(std::to_string(i)), {}));
    ASSERT_FALSE(test_support::write_file(path, build_package(recipe)));
    const StfsPackage package(path);
    EXPECT_EQ(package.path(), path);
    EXPECT_EQ(package.magic(), "LIVE");
    EXPECT_EQ(package.header_size(), 0x971Au);
    EXPECT_EQ(package.base_offset(), 0xA000u);
    EXPECT_EQ(package.file_table_block_number(), 2u);
    EXPECT_EQ(package.file_table_block_count(), 3u);
    EXPECT_EQ(package.allocated_blocks(), 5u);
    EXPECT_EQ(package.top_level(), 0);
    EXPECT_TRUE(package.is_read_only());
    EXPECT_EQ(package.list_files().size(), 130u);
}

// The base is the header size rounded up to the next multiple of 0x1000: 0x971A gives 0xA000,
// 0xA000 stays as it is, 0xA001 gives 0xB000 and 0x400 gives 0x1000, and file a reads back at
// each.
TEST(StfsOpen, BaseOffsetRoundsHeaderSizeUp) {
    const struct {
        std::uint32_t header_size;
        std::uint64_t base;
    } cases[] = {{0x971A, 0xA000}, {0xA000, 0xA000}, {0xA001, 0xB000}, {0x400, 0x1000}};
    for (const auto& c : cases) {
        PackageRecipe recipe;
        recipe.header_size = c.header_size;
        recipe.files = {file("a", bytes_of("abc"))};
        const StfsPackage package = open(recipe);
        EXPECT_EQ(package.header_size(), c.header_size);
        EXPECT_EQ(package.base_offset(), c.base) << c.header_size;
        EXPECT_EQ(package.read_file_data(1, 3), bytes_of("abc"));
    }
    // A base in the wrong place finds no valid tables there.
    for (const auto& [header_size, expected] : {std::pair{0u, "This package is damaged: "},
                                                {0xFFFFFFFFu, "This package is incomplete: "}}) {
        // The header size is patched big-endian at 0x340, which lies before the header digest's
        // range starting at 0x344, so the header still checks. A size of 0 puts the base on the
        // header bytes, which fail as tables, while 0xFFFFFFFF puts it past the end.
        auto data = build_package({});
        for (int i = 0; i < 4; ++i)
            data[0x340 + i] = static_cast<std::uint8_t>(header_size >> (24 - 8 * i));
        EXPECT_TRUE(error_of([&] { StfsPackage("p", data); }).starts_with(expected)) << header_size;
    }
}

// Backing block = n + hash blocks before it: read-only 170 + 3 = 173, and with two-block tables
// 170 + 6 = 176. The counts step up at 170 and at 28900 = 170 × 170, where new tables come before
// the block, and they double when each table takes two blocks.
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
        EXPECT_EQ(reader_of(package)._hash_blocks_before(c.n), c.count)
            << c.read_only << " n=" << c.n;
        EXPECT_EQ(reader_of(package)._block_offset(c.n), 0xA000 + c.backing * BLOCK)
            << c.read_only << " n=" << c.n;
    }
}

// Laid out by hand, not by the package builder, so that the builder and the reader cannot
// agree on a wrong meaning of descriptor flag bit 0: set, one block per hash table; clear, two.
// Laid out by hand, not by the package builder, so that the builder and the reader cannot
// agree on a wrong meaning of descriptor flag bit 0 (set, one block per hash table; clear, two)
// or of flag bit 1 (the top table's live copy is the second block).
TEST(StfsAddressing, DescriptorFlagsFromHandLaidHeader) {
    stfs_extract::Sha1 sha1;
    const auto abc = sha1.digest(bytes_of("abc"));
    EXPECT_EQ(abc[0], 0xA9);  // a9993e36...: the digest itself is SHA-1
    EXPECT_EQ(abc[19], 0x9D);
    // With one-block tables bit 1 changes nothing, so flags 0x01 and 0x03 expect the same layout,
    // while 0x00 and 0x02 differ only in which table block is live.
    const struct {
        std::uint8_t flags;
        std::uint64_t table_block;    // where the live top table is
        std::uint64_t listing_block;  // logical block 0
        std::uint64_t block_170;
        const char* name;
    } cases[] = {{0x01, 0, 1, 173, "one_table.bin"},
                 {0x03, 0, 1, 173, "one_table.bin"},
                 {0x00, 0, 2, 176, "two_tables.bin"},
                 {0x02, 1, 2, 176, "two_tables.bin"}};
    for (const auto& c : cases) {
        // Four 0x1000 blocks of zeros: the header page followed by backing blocks 0 to 2.
        std::vector<std::uint8_t> data(0x4000, 0);
        const auto block = [&](std::uint64_t n) { return data.data() + 0x1000 + n * 0x1000; };
        std::memcpy(data.data(), "LIVE", 4);
        data[0x343] = 0x10;  // header size 0x10: blocks start at 0x1000
        data[0x379 + 0x02] = c.flags;
        data[0x379 + 0x03] = 1;  // one listing block, at logical block 0
        data[0x379 + 0x1F] = 1;  // one block allocated
        // One record at each place the listing could be; only the right one may be read.
        for (const auto& [n, name] : {std::pair{1u, "one_table.bin"}, {2u, "two_tables.bin"}}) {
            // Each candidate listing block holds one record named after the layout that should
            // read it; byte 0x28 holds its name length and 0x37 is the last byte of its size.
            std::memcpy(block(n), name, std::strlen(name));
            block(n)[0x28] = static_cast<std::uint8_t>(std::strlen(name));
            block(n)[0x37] = 1;  // size 1
        }
        // The top table: the listing block's digest and the end of its chain. The other copy
        // of a two-block table holds what a stale copy may: anything.
        std::uint8_t* table = block(c.table_block);
        // The table area is filled with 0xEE before the live copy is zeroed, so for flags 0x00 and
        // 0x02 the other table copy is junk, and the one_table record in block 1 is overwritten as
        // well.
        std::memset(block(0), 0xEE, c.listing_block == 2 ? 2 * 0x1000 : 0x1000);
        std::memset(table, 0, 0x1000);
        // The live table's first entry is the digest of the listing block at the position these
        // flags imply.
        const auto listing = sha1.digest({block(c.listing_block), 0x1000});
        std::memcpy(table, listing.data(), 20);
        table[21] = table[22] = table[23] = 0xFF;
        // The top table's digest goes into the descriptor at 0x379 + 0x08, and the header digest,
        // taken last, covers it.
        const auto top = sha1.digest({table, 0x1000});
        std::memcpy(data.data() + 0x379 + 0x08, top.data(), 20);
        // The header's own digest, over 0x344 up to the first block.
        const auto header = sha1.digest({data.data() + 0x344, 0x1000 - 0x344});
        std::memcpy(data.data() + 0x32C, header.data(), 20);

        // With a wrong reading of either flag, the digests would fail or the other block's record
        // name would be listed.
        const StfsPackage package("hand.pkg", data);
        EXPECT_EQ(reader_of(package)._block_offset(0), 0x1000 + c.listing_block * BLOCK)
            << +c.flags;
        EXPECT_EQ(reader_of(package)._block_offset(170), 0x1000 + c.block_170 * BLOCK) << +c.flags;
        const auto entries = package.list_files();
        ASSERT_EQ(entries.size(), 1u) << +c.flags;
        EXPECT_EQ(entries[0].name, c.name);
    }
}

// Every logical block through three full level-1 groups plus 500 more must sit where the builder
// placed it, for both table sizes; a header size of 0x1000 makes the base 0x1000.
TEST(StfsAddressing, AgreesWithTheBuilderLayout) {
    for (const bool read_only : {true, false}) {
        PackageRecipe recipe;
        recipe.read_only = read_only;
        recipe.header_size = 0x1000;
        const StfsPackage package = open(recipe);
        const auto backing = test_support::backing_blocks(3 * 28900 + 500, read_only);
        for (std::uint64_t n = 0; n < backing.size(); ++n) {
            ASSERT_EQ(reader_of(package)._block_offset(n), 0x1000 + backing[n] * BLOCK)
                << read_only << n;
        }
    }
}

TEST(StfsAddressing, OffsetsOf24BitBlockNumbersNeedNoMoreThan64Bits) {
    const StfsPackage package = open({});
    // (0xFFFFFF + 98,690 + 581 + 1 hash blocks) times 4096 is beyond 32 bits.
    EXPECT_EQ(reader_of(package)._block_offset(0xFFFFFF), 0xA000 + (0xFFFFFFull + 99272) * BLOCK);
}

TEST(StfsReadBlock, PastTheEndIsShortThenEmpty) {
    PackageRecipe recipe;
    recipe.files = {file("a", std::vector<std::uint8_t>(2 * BLOCK, 7))};
    auto data = build_package(recipe);
    // Listing at logical 0 (backing 1), file at logical 1-2 (backing 2-3); cut block 2 short.
    data.resize(0xA000 + 3 * BLOCK + 10);
    const StfsPackage package("p", data);
    // Block 1 lies wholly inside the data and reads in full.
    EXPECT_EQ(reader_of(package)._read_block(1).size(), BLOCK);
    EXPECT_EQ(reader_of(package)._read_block(2).size(), 10u);
    // Reads past the end return nothing instead of throwing, even for the largest 24-bit block
    // number.
    EXPECT_TRUE(reader_of(package)._read_block(3).empty());
    EXPECT_TRUE(reader_of(package)._read_block(0xFFFFFF).empty());
}

// Names with a bad length and names with a refused character are counted apart. Records whose
// first name byte is zero, such as the empty ones and first_byte_zero with length 4, are passed
// over without being counted. The flag byte's low six bits hold the name length in these cases:
// 0x4A gives 10, 0x29 gives 41 and 0xC0 gives 0.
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
    // Told apart, so that a reader of the listing learns why a name is missing.
    EXPECT_EQ(package.skipped_records().name_length, 2u);      // 41; 0 (flag 0xC0)
    EXPECT_EQ(package.skipped_records().name_characters, 5u);  // '/', ':', '\n', 'é', '*'
    // Skipped files still take their blocks: the 40-n name takes block 4, the five refused names
    // take 6 to 10 and nolength takes 11, so Under_score-1.2 lands at 12; the folder records . and
    // .. have size 0 and keep their indicators.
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

// A checked listing that points past the end comes from a copy cut short: nothing is skipped.
TEST(StfsListing, SizesAndStartBlocksBeyondThePackageAreIncomplete) {
    // A header size of 0x1000 makes the package a whole number of blocks, so last_block = length /
    // BLOCK; a declared size of exactly the package length and a start at last_block are still
    // accepted.
    PackageRecipe recipe;
    recipe.header_size = 0x1000;
    recipe.files = {file("fits", bytes_of("abc"))};
    const std::uint32_t length = static_cast<std::uint32_t>(build_package(recipe).size());
    ASSERT_EQ(length % BLOCK, 0u);
    const std::uint32_t last_block = length / BLOCK;
    recipe.files = {
        file("fits", bytes_of("abc")),
        {.name = "size_equal", .start_block = 1, .declared_size = length},
        {.name = "start_at_end", .start_block = last_block, .declared_size = 1},
    };
    const auto data = build_package(recipe);
    // The extra records must not grow the package, so every bound below is measured against the
    // same length.
    ASSERT_EQ(data.size(), length);
    const std::vector<StfsFileEntry> expected = {
        {"fits", 1, 3, -1},
        {"size_equal", 1, length, -1},
        {"start_at_end", last_block, 1, -1},
    };
    EXPECT_EQ(StfsPackage("p", data).list_files(), expected);

    const PackageFile past[] = {
        {.name = "size_over", .start_block = 1, .declared_size = length + 1},
        {.name = "start_past", .start_block = last_block + 1, .declared_size = 1},
        {.name = "start_max", .start_block = 0xFFFFFF, .declared_size = 1},
        {.name = "empty_past", .start_block = 0xFFFFFF},
    };
    // Each record is inserted after fits and must be reported as a copy cut short inside that
    // record, by name, rather than skipped.
    for (const auto& record : past) {
        PackageRecipe cut = recipe;
        cut.files.insert(cut.files.begin() + 1, record);
        const auto cut_data = build_package(cut);
        ASSERT_EQ(cut_data.size(), length);
        EXPECT_EQ(error_of([&] { StfsPackage("p", cut_data); }),
                  stfs_extract::damage_message(stfs_extract::Fault::incomplete,
                                               "the file \u201c" + record.name + "\u201d", "p"));
    }
}

TEST(StfsListing, TwoBlocksFrom169ContinueAfterTheHashTables) {
    for (const bool read_only : {true, false}) {
        PackageRecipe recipe;
        recipe.read_only = read_only;
        // 70 records exceed the 64 that one listing block holds, so the listing runs from 169 into
        // 170, across the hash tables.
        recipe.file_table_block_number = 169;
        for (int i = 0; i < 70; ++i)
            recipe.files.push_back(file(std::string("f").append(std::to_string(i)), bytes_of("d")));
        const StfsPackage package = open(recipe);
        ASSERT_EQ(package.file_table_block_count(), 2u);
        // The second listing block is logical 170: backing 173, or 176 with doubled tables.
        EXPECT_EQ(reader_of(package)._block_offset(170), 0xA000 + (read_only ? 173 : 176) * BLOCK);
        const auto entries = package.list_files();
        ASSERT_EQ(entries.size(), 70u) << read_only;
        // Records from index 64 on come from the second listing block.
        EXPECT_EQ(entries[64].name, "f64");
        EXPECT_EQ(entries[69].name, "f69");
        EXPECT_EQ(package.read_file_data(entries[69].start_block, 1), bytes_of("d"));
    }
}

// A block count of 65535 is refused through the listing's checksums rather than read as far as the
// data goes.
TEST(StfsListing, HugeBlockCountOrNumberIsDamage) {
    PackageRecipe recipe;
    recipe.files = {file("a", bytes_of("abc"))};
    recipe.file_table_block_count = 65535;
    const std::string ends_early = error_of([&] { open(recipe); });
    EXPECT_TRUE(
        ends_early.starts_with("This package is damaged: its own checksums reject its "
                               "file listing. "))
        << ends_early;

    auto data = build_package({});
    // Bytes 5 to 7 of the descriptor set to 0xFF give the listing the largest block number;
    // seal_header recomputes the header digest, so the refusal comes from the listing and not from
    // the header.
    data[0x379 + 5] = data[0x379 + 6] = data[0x379 + 7] = 0xFF;
    test_support::seal_header(data);
    EXPECT_TRUE(error_of([&] { StfsPackage("p", data); })
                    .starts_with("This package is damaged: its own checksums reject its file "
                                 "listing."));
}

// a fills block 1 exactly, b spills one byte into block 3, and across starts at 168 so that its
// three blocks straddle the tables before 170.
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
        std::vector<std::uint8_t> two_blocks = reader_of(package)._read_block(2);
        two_blocks.push_back(reader_of(package)._read_block(3)[0]);
        EXPECT_EQ(two_blocks, b);
        // Blocks 168, 169, 170: the hash tables between 169 and 170 are stepped over.
        const auto read_across =
            package.read_file_data(168, static_cast<std::uint32_t>(across.size()));
        EXPECT_EQ(read_across, across) << read_only;
        EXPECT_FALSE(contains_hash_pattern(read_across));
        // A zero size reads nothing.
        EXPECT_TRUE(package.read_file_data(1, 0).empty());
    }
}

// A size of 0xFFFFFFFF, close to 4 GiB, is refused as damage at every start, from 0 to beyond 24
// bits, instead of memory being reserved for it.
TEST(StfsReadFile, HugeSizesFailBeforeAllocating) {
    PackageRecipe recipe;
    recipe.files = {file("a", bytes_of("abc"))};
    const StfsPackage package = open(recipe);
    for (const std::uint32_t start : {0u, 1u, 0xFFFFFFu, 0xFFFFFFFFu}) {
        EXPECT_TRUE(error_of([&] {
                        package.read_file_data(start, 0xFFFFFFFF);
                    }).starts_with("This package is damaged: its own checksums reject a file."))
            << start;
    }
}

// Two-block tables, live copies alternating, one to three levels: every file reads back as
// stored, and the stale copies (the builder's pattern) are never taken.
TEST(StfsHashTree, LevelsLayoutsAndLiveCopies) {
    using test_support::LiveCopy;
    // Three blocks and 11 bytes span four blocks, so each start below crosses or approaches a
    // table boundary.
    const auto payload = test_support::pseudo_random_bytes(3 * BLOCK + 11, 4);
    // Start 168 crosses 170 and so needs level 1. Start 400 needs only level 1 because allocated
    // is pinned at exactly 28900 = 170 × 170. Start 28898 crosses 28900, the first block that
    // needs level 2.
    const struct {
        bool read_only;
        LiveCopy live;
        std::uint32_t start;      // of the file
        std::uint32_t allocated;  // 0: up to the file's end
        int level;
    } cases[] = {
        {true, LiveCopy::first, 3, 0, 0},          {false, LiveCopy::first, 3, 0, 0},
        {false, LiveCopy::second, 3, 0, 0},        {true, LiveCopy::first, 168, 0, 1},
        {false, LiveCopy::alternating, 168, 0, 1}, {false, LiveCopy::second, 400, 28900, 1},
        {true, LiveCopy::first, 28898, 0, 2},      {false, LiveCopy::alternating, 28898, 0, 2},
        {false, LiveCopy::second, 57799, 0, 2},  // crosses into the third level-1 table
    };
    const test_support::ScopedTempDir dir;
    for (const auto& c : cases) {
        PackageRecipe recipe;
        recipe.read_only = c.read_only;
        recipe.live_copy = c.live;
        if (c.allocated) recipe.allocated_blocks = c.allocated;
        recipe.files = {{.name = "f", .bytes = payload, .start_block = c.start}};
        // Level 2 means more than 28,900 blocks: a sparse file, mostly free blocks.
        const auto path = dir.path() / "tree.pkg";
        test_support::write_sparse_package(path, recipe);
        const StfsPackage package(path);
        EXPECT_EQ(package.top_level(), c.level) << c.start;
        // The read must give the payload exactly and never a table's pattern, whichever copy is
        // live.
        const auto read = package.read_file_data(c.start, payload.size(), "f");
        EXPECT_EQ(read, payload) << c.start << " " << c.read_only;
        EXPECT_FALSE(contains_hash_pattern(read));
    }
}

TEST(StfsHashTree, FragmentedListingAndFiles) {
    for (const bool read_only : {true, false}) {
        const auto spread = test_support::pseudo_random_bytes(5 * BLOCK - 100, 5);
        PackageRecipe recipe;
        recipe.read_only = read_only;
        // The listing starts at block 180 and continues at block 2, so its chain runs backwards.
        recipe.listing_blocks = {180, 2};
        // Backwards, across the hash tables before 170, and a run of consecutive blocks.
        recipe.files = {{.name = "spread", .bytes = spread, .blocks = {300, 169, 170, 171, 5}}};
        for (int i = 0; i < 69; ++i)
            recipe.files.push_back(file(std::string("f").append(std::to_string(i)), {}));
        recipe.files.push_back({.name = "last", .bytes = bytes_of("end"), .blocks = {7}});
        const StfsPackage package = open(recipe);
        const auto& entries = package.list_files();
        // 71 records at 64 per listing block put the last seven in the second listing block, block
        // 2.
        ASSERT_EQ(entries.size(), 71u) << read_only;
        EXPECT_EQ(entries.back().name, "last");  // in the second listing block
        EXPECT_EQ(package.read_file_data(300, spread.size(), "spread"), spread);
        EXPECT_EQ(package.read_file_data(7, 3, "last"), bytes_of("end"));
        EXPECT_NO_THROW(package.check_links());
        // The chain 300, 169, 170, 171, 5 groups into three runs; 169 to 171 is one run of three
        // because runs follow logical numbers, even though hash tables lie between 169 and 170 on
        // disk.
        const auto runs = reader_of(package)._chain(300, 5, "x");
        ASSERT_EQ(runs.size(), 3u);
        EXPECT_EQ(runs[1].first, 169u);
        EXPECT_EQ(runs[1].count, 3u);
    }
}

// Each kind of damage, where it is found and how it is told.
TEST(StfsHashTree, DamageIsFoundAndTold) {
    using stfs_extract::Fault;
    // Stages in the order the loop below runs them; nowhere means that every file read cleanly.
    enum Where { opening, links, reading, nowhere };
    const auto content = test_support::pseudo_random_bytes(3 * BLOCK + 5, 6);
    // first.bin fills blocks 1 to 4, and last.bin uses 9, 6, 7, 8, so its chain starts after its
    // other blocks.
    const auto base_recipe = [&](bool read_only) {
        PackageRecipe recipe;
        recipe.read_only = read_only;
        recipe.files = {{.name = "first.bin", .bytes = content},  // blocks 1-4
                        {.name = "last.bin", .bytes = content, .blocks = {9, 6, 7, 8}}};
        return recipe;
    };
    // flip toggles the low bit at a fixed offset; flip_at toggles bit 4 at an offset located on
    // the intact package, so block positions come from the reader itself.
    const auto flip = [](std::uint64_t offset) {
        return [offset](std::vector<std::uint8_t>& d, const StfsPackage&) { d[offset] ^= 1; };
    };
    // A descriptor changed and the header's digest made to match: what lies behind is checked.
    const auto flip_sealed = [](std::uint64_t offset) {
        return [offset](std::vector<std::uint8_t>& d, const StfsPackage&) {
            d[offset] ^= 1;
            test_support::seal_header(d);
        };
    };
    const auto flip_at = [](auto locate) {
        return
            [locate](std::vector<std::uint8_t>& d, const StfsPackage& p) { d[locate(p)] ^= 0x10; };
    };
    using Edit = std::function<void(std::vector<std::uint8_t>&, const StfsPackage&)>;
    const struct {
        const char* name;
        std::function<void(PackageRecipe&)> recipe_edit;
        Edit bytes_edit;
        Where where;
        Fault fault;
        std::string what;
    } cases[] = {
        {"a data block",
         {},
         flip_at([](const StfsPackage& p) { return reader_of(p)._block_offset(2) + 9; }),
         reading,
         Fault::damaged,
         "the file \u201cfirst.bin\u201d"},
        {"the padding of a last block",
         {},
         flip_at([](const StfsPackage& p) { return reader_of(p)._block_offset(4) + BLOCK - 1; }),
         reading,
         Fault::damaged,
         "the file \u201cfirst.bin\u201d"},
        {"a listing block",
         {},
         flip_at([](const StfsPackage& p) { return reader_of(p)._block_offset(0) + 3; }),
         opening,
         Fault::damaged,
         "its file listing"},
        {"a table",
         {},
         flip_at([](const StfsPackage& p) { return reader_of(p)._table_offset(0, 0) + 30; }),
         opening,
         Fault::damaged,
         "its hash tables"},
        {"the top hash",
         {},
         flip_sealed(0x379 + 0x08 + 19),
         opening,
         Fault::damaged,
         "its hash tables"},
        {"too many blocks allocated",
         {},
         flip_sealed(0x379 + 0x1C),
         opening,
         Fault::damaged,
         "its hash tables"},
        {"a link out of range",
         [](PackageRecipe& r) { r.links[6] = 5000; },
         {},
         links,
         Fault::damaged,
         "the file \u201clast.bin\u201d"},
        {"a chain that ends early",
         [](PackageRecipe& r) { r.links[2] = 0xFFFFFF; },
         {},
         links,
         Fault::damaged,
         "the file \u201cfirst.bin\u201d"},
        {"a first block beyond the allocated ones",
         [](PackageRecipe& r) {
             // Block 10 lies past the blocks the base recipe allocates, which end with last.bin's
             // block 9.
             r.files.push_back({.name = "far", .start_block = 10, .declared_size = 1});
         },
         {},
         links,
         Fault::damaged,
         "the file \u201cfar\u201d"},
        {"a cut inside the last file",
         {},
         [](std::vector<std::uint8_t>& d, const StfsPackage&) { d.resize(d.size() * 97 / 100); },
         links,
         Fault::incomplete,
         "the file \u201clast.bin\u201d"},
        {"the listing's block count",
         {},
         flip(0x379 + 0x03),
         opening,
         Fault::damaged,
         "its header"},
        {"the allocated count", {}, flip(0x379 + 0x1F), opening, Fault::damaged, "its header"},
        {"the header's digest", {}, flip(0x32C + 7), opening, Fault::damaged, "its header"},
        {"the header's last byte",
         {},
         flip_at([](const StfsPackage& p) { return p.base_offset() - 1; }),
         opening,
         Fault::damaged,
         "its header"},
        {"a cut inside the header",
         {},
         [](std::vector<std::uint8_t>& d, const StfsPackage& p) { d.resize(p.base_offset() - 1); },
         opening,
         Fault::incomplete,
         "its header"},
        {"a cut inside the tables",
         {},
         [](std::vector<std::uint8_t>& d, const StfsPackage& p) {
             // A cut 100 bytes past the base leaves the first table incomplete.
             d.resize(p.base_offset() + 100);
         },
         opening,
         Fault::incomplete,
         "its hash tables"},
    };
    // Every case runs with one-block and with two-block tables, and SCOPED_TRACE labels failures
    // with both.
    for (const bool read_only : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (read_only ? " (one-block tables)" : " (two)"));
            PackageRecipe recipe = base_recipe(read_only);
            if (c.recipe_edit) c.recipe_edit(recipe);
            auto data = build_package(recipe);
            // Offsets for byte edits come from a package opened on the unedited bytes, whose
            // layout the edit leaves in place.
            if (c.bytes_edit) c.bytes_edit(data, StfsPackage("good.pkg", data));
            std::optional<StfsPackage> package;
            // found starts at opening and moves forward before each later stage, so when damage is
            // thrown it holds the stage that threw; a case that throws nothing ends at nowhere and
            // then fails the ASSERT on damage.
            Where found = opening;
            std::optional<stfs_extract::StfsDamage> damage;
            try {
                package.emplace("bad.pkg", data);
                found = links;
                package->check_links();
                found = reading;
                // Each file is read in full under its own name, so the message can name the file.
                for (const auto& entry : package->list_files())
                    package->read_file_data(entry.start_block, entry.file_size, entry.name);
                found = nowhere;
            } catch (const stfs_extract::StfsDamage& error) {
                damage = error;
            }
            EXPECT_EQ(found, c.where);
            ASSERT_TRUE(damage);
            EXPECT_EQ(damage->fault(), c.fault);
            EXPECT_EQ(damage->what(), stfs_extract::damage_message(c.fault, c.what, "bad.pkg"));
        }
    }
    // The stale copy of a two-block table is never read.
    PackageRecipe recipe = base_recipe(false);
    auto data = build_package(recipe);
    const StfsPackage good("good.pkg", data);
    // A low bit is flipped in the second block of table 0, which is stale because the builder made
    // the first copy live.
    data[reader_of(good)._table_offset(0, 0) + BLOCK + 5] ^=
        1;  // live copy first: the second is stale
    const StfsPackage still("p", data);
    // last.bin starts at block 9 and still reads back intact after the stale copy changed.
    EXPECT_EQ(still.read_file_data(6 + 3, content.size(), "last.bin"), content);
}

// The two message forms: damaged names what the checksums reject, and incomplete names where the
// copy ends. Both end with the same advice and the path.
TEST(StfsHashTree, DamageMessages) {
    EXPECT_EQ(stfs_extract::damage_message(stfs_extract::Fault::damaged,
                                           "the file \u201cassets.cmp\u201d", "/p/game.pkg"),
              "This package is damaged: its own checksums reject the file \u201cassets.cmp\u201d. "
              "Copy the package from the console again, then extract it once more: /p/game.pkg");
    EXPECT_EQ(stfs_extract::damage_message(stfs_extract::Fault::incomplete, "its file listing",
                                           "/p/game.pkg"),
              "This package is incomplete: it ends inside its file listing, so the copy did not "
              "finish. Copy the package from the console again, then extract it once more: "
              "/p/game.pkg");
}

// A record's path is its parent folder's path: indicator -1 is the root, and any other value
// indexes a folder record. deep.bin points at record 2, sub, which points at record 0, en, so its
// path is en/sub.
TEST(StfsFolders, PathsAlongPathIndicators) {
    PackageRecipe recipe;
    recipe.files = {
        {.name = "en", .path_indicator = -1},  // record 0
        file("pack2.xus", bytes_of("top")),    // 1
        {.name = "sub", .path_indicator = 0},  // 2
        {.name = "pack2.xus", .bytes = bytes_of("en"), .path_indicator = 0},
        {.name = "deep.bin", .bytes = bytes_of("d"), .path_indicator = 2},
    };
    const auto paths = open(recipe).folder_paths();
    EXPECT_EQ(paths, (std::vector<std::string>{"", "", "en", "en", "en/sub"}));

    const struct {
        std::int16_t indicator;
        std::string parent_name;
    } refused[] = {{1, "en"}, {7, "en"}, {0, ".."}, {0, "."}, {-2, "en"}};
    // Each is refused: 1 points at the record x, 7 points past the three records, the parents
    // named .. and . are not allowed, and -2 is neither the root nor a record index.
    for (const auto& c : refused) {
        PackageRecipe bad;
        bad.files = {{.name = c.parent_name, .path_indicator = -1},
                     file("x", bytes_of("x")),
                     {.name = "y", .bytes = bytes_of("y"), .path_indicator = c.indicator}};
        EXPECT_TRUE(error_of([&] { open(bad).folder_paths(); })
                        .starts_with("This package is damaged: its own checksums reject its "
                                     "folder structure."))
            << c.indicator << c.parent_name;
    }
    // A folder that is its own parent.
    PackageRecipe loop;
    // Record 0 is a folder whose indicator 0 names itself; folder_paths must end with an error
    // instead of following it forever.
    loop.files = {{.name = "a", .path_indicator = 0},
                  {.name = "b", .bytes = bytes_of("b"), .path_indicator = 0}};
    EXPECT_FALSE(error_of([&] { open(loop).folder_paths(); }).empty());
}

// Every fault is found whoever hashes the block: the caller alone, or it and up to 7 workers,
// from bytes in memory or read by the workers; jobs follow one another on the same pool.
// Files checked side by side get the verdicts that each gets on its own, in order.
TEST(StfsCheckFiles, TellsEachFileAsCheckingItAloneWould) {
    // Five files of 4 to 8 blocks, each (3 + i) blocks and 9 bytes, plus an empty one, so that
    // side-by-side checking has files of different lengths to interleave.
    PackageRecipe recipe;
    for (int i = 0; i < 5; ++i) {
        recipe.files.push_back(
            file("f" + std::to_string(i) + ".bin",
                 test_support::pseudo_random_bytes((3 + i) * BLOCK + 9, 20 + i)));
    }
    recipe.files.push_back(file("empty", {}));
    const auto intact = build_package(recipe);
    const StfsPackage layout("layout", intact);
    // Damaged blocks as (file, block of it); the package's end cut inside the last file.
    const struct {
        const char* name;
        std::vector<std::pair<std::size_t, std::uint32_t>> damaged;
        bool cut = false;
    } cases[] = {
        {"intact", {}},
        {"first", {{0, 0}}},
        {"middle, last block", {{2, 4}}},
        {"two files", {{1, 1}, {4, 6}}},
        {"cut", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = intact;
        const auto& entries = layout.list_files();
        // Each damaged block gets one bit flipped 7 bytes in, and the cut ends the package at the
        // third block of f4.
        for (const auto& [index, block] : c.damaged)
            bytes[reader_of(layout)._block_offset(entries[index].start_block + block) + 7] ^= 1;
        if (c.cut) bytes.resize(reader_of(layout)._block_offset(entries[4].start_block + 2));
        std::optional<StfsPackage> package;
        // A cut can already fail at opening; only the cut case may take this path.
        try {
            package.emplace("test.pkg", bytes);
        } catch (const StfsError&) {
            ASSERT_TRUE(c.cut);  // a cut can be found at opening already
            continue;
        }
        // alone holds each file's message from check_file, or an empty string when the file
        // passes.
        std::vector<std::string> alone, together;
        for (const auto& entry : package->list_files())
            alone.push_back(error_of([&] { package->check_file(entry); }));
        // The callback receives each file's index and its damage, or null when the file passed;
        // order records the calls, which must come in listing order.
        std::vector<std::size_t> order;
        package->check_files(package->list_files(),
                             [&](std::size_t i, const stfs_extract::StfsDamage* damage) {
                                 order.push_back(i);
                                 together.push_back(damage ? damage->what() : "");
                             });
        EXPECT_EQ(together, alone);
        EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
        // Clean files: 6, minus one per damaged file and one more for a cut; e.g. two damaged
        // files leave 4.
        EXPECT_EQ(std::count(alone.begin(), alone.end(), ""),
                  static_cast<std::ptrdiff_t>(6 - c.damaged.size() - (c.cut ? 1 : 0)));
    }
}

TEST(HashPool, FindsEveryFaultOnAnyNumberOfCores) {
    using stfs_extract::Fault;
    using stfs_extract::HashPool;
    constexpr std::size_t COUNT = 300;  // batches of 16: a partial last one
    const auto bytes = test_support::pseudo_random_bytes(COUNT * BLOCK, 9);
    std::vector<stfs_extract::Sha1Digest> digests;
    stfs_extract::Sha1 sha1;
    for (std::size_t i = 0; i < COUNT; ++i)
        digests.push_back(sha1.digest(std::span(bytes).subspan(i * BLOCK, BLOCK)));
    // Blocks 0-99 at consecutive offsets, then a hole of three blocks that reads as the end,
    // then the rest: reads go together only where offsets follow on. Nothing from `end` on.
    constexpr std::uint64_t HOLE = 100 * BLOCK, HOLE_SIZE = 3 * BLOCK;
    std::uint64_t end = UINT64_MAX;
    // Copies whole blocks until the request is filled, the hole begins or end is reached, and
    // returns the bytes copied; a count short of the span is how the reader reports the end of
    // data. Offsets after the hole map back by HOLE_SIZE into bytes.
    const HashPool::BlockReader read = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
        std::size_t got = 0;
        for (; got < out.size(); got += BLOCK) {
            const std::uint64_t at = offset + got;
            if (at >= end || (at >= HOLE && at < HOLE + HOLE_SIZE)) break;
            const std::uint64_t from = at < HOLE ? at : at - HOLE_SIZE;
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), BLOCK,
                        out.begin() + static_cast<std::ptrdiff_t>(got));
        }
        return got;
    };
    std::vector<std::uint64_t> offsets;
    // Block i sits at i × BLOCK before the hole and HOLE_SIZE further on after it, so blocks 99
    // and 100 are not adjacent and cannot be read together.
    for (std::size_t i = 0; i < COUNT; ++i)
        offsets.push_back(i * BLOCK + (i * BLOCK < HOLE ? 0 : HOLE_SIZE));

    for (const unsigned cores : {1u, 2u, 8u}) {
        SCOPED_TRACE(cores);
        HashPool pool(cores);
        // A pool given n cores starts at most n − 1 workers, since the caller hashes too; with one
        // core it starts none.
        EXPECT_LE(pool.workers(), cores - 1);
        if (cores == 1) {
            EXPECT_EQ(pool.workers(), 0u);
        }
        pool.start(bytes, digests);
        EXPECT_EQ(pool.wait(), std::nullopt);
        // Wrong digests at the first block, one in the middle and the last, which falls in the
        // partial batch (300 = 18 × 16 + 12), must each be found both from memory and from reads.
        for (const std::size_t wrong : {0u, 157u, 299u}) {
            auto expected = digests;
            expected[wrong][3] ^= 1;
            pool.start(bytes, expected);
            EXPECT_EQ(pool.wait(), Fault::damaged) << wrong;
            pool.start_reading(read, offsets, expected);
            EXPECT_EQ(pool.wait(), Fault::damaged) << wrong;
        }
        pool.start_reading(read, offsets, digests);
        EXPECT_EQ(pool.wait(), std::nullopt);
        // From block 211 on, reads return nothing, so the job ends as incomplete rather than
        // damaged.
        end = offsets[211];
        pool.start_reading(read, offsets, digests);
        EXPECT_EQ(pool.wait(), Fault::incomplete);
        end = UINT64_MAX;
        // A job left without asking, as on a failure elsewhere, holds up nothing after it.
        pool.start(bytes, digests);
        // drain leaves the job without collecting its verdict; the one-block job after it must
        // still report clean.
        pool.drain();
        pool.start(std::span(bytes).first(BLOCK), std::span(digests).first(1));
        EXPECT_EQ(pool.wait(), std::nullopt);
    }
}

#ifdef __linux__
// Under `taskset -c 0` or a container's limit the pool starts no threads that would only wait.
TEST(HashPool, CountsTheCoresTheProcessMayUse) {
    // sched_setaffinity with pid 0 changes only the calling thread, so the narrowing runs in a
    // separate thread and the test's own affinity stays as it was.
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    // Takes the first two CPUs this process may run on, or one if only one is allowed.
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    unsigned narrowed = 0, widened = 0;
    std::thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpus[0], &set);
        // Pinned to one CPU, default_cores must report 1; with a second allowed CPU added, it must
        // report 2.
        if (::sched_setaffinity(0, sizeof set, &set) != 0) return;
        narrowed = stfs_extract::HashPool::default_cores();
        if (cpus.size() < 2) return;
        CPU_SET(cpus[1], &set);
        if (::sched_setaffinity(0, sizeof set, &set) == 0)
            widened = stfs_extract::HashPool::default_cores();
    }).join();
    EXPECT_EQ(narrowed, 1u);
    if (cpus.size() == 2) {
        EXPECT_EQ(widened, 2u);
    }
    // In the unchanged thread, the count is the number of allowed CPUs capped at 8.
    EXPECT_EQ(stfs_extract::HashPool::default_cores(),
              std::min(static_cast<unsigned>(CPU_COUNT(&allowed)), 8u));
}
#endif

}  // namespace

// The header's display name is shown on one line (the status line, `--find`'s tab-separated
// rows): control characters in it arrive as U+FFFD.
TEST(StfsHeader, ControlCharactersInTheDisplayNameAreReplaced) {
    test_support::PackageRecipe recipe;
    recipe.display_name = "Game\tName\nFAKE";
    recipe.files.push_back({.name = "a.bin", .bytes = {1, 2, 3}});
    const stfs_extract::StfsPackage package("p", test_support::build_package(recipe));
    // Each control character becomes the three bytes EF BF BD, the UTF-8 form of U+FFFD, and the
    // text after the newline stays on the same line.
    EXPECT_EQ(package.display_name(),
              "Game\xEF\xBF\xBDName\xEF\xBF\xBD"
              "FAKE");
}
