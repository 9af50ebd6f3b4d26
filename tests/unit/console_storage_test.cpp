/*
 * Tests fatx::find_packages against FATX storage built by test_support::write_fatx holding STFS
 * packages. The storage is given as a USB stick, a drive image, a partition image, a loop device,
 * a plain folder and a single package file. Each test writes a set of console files, lets
 * find_packages list them with profile, summary and any problem, and opens a found package through
 * fatx::open_found into stfs_extract::StfsPackage, comparing the bytes read with the pseudo-random
 * contents written. Damage to the storage must either give one package a problem that open_found
 * turns into StfsError, or refuse the whole source with StfsDamage, both naming the source path.
 */
#include "fatx/console_storage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "files/files.h"
#include "stfs_extract/stfs_package.h"
#include "support/fatx_builder.h"
#include "support/file_io.h"
#include "support/stfs_builder.h"
#include "support/temp_dir.h"

namespace {

using test_support::FatxImage;
using test_support::FatxLayout;
using test_support::FatxMedium;

// Profile folder names; each finding reports the profile whose folder holds the package.
constexpr const char* PROFILE_A = "E0000123456789AB";
constexpr const char* PROFILE_B = "E0000FEDCBA98765";

// One default.xex of size pseudo-random bytes. The same size and seed give the same bytes, so a
// later read can be compared with pseudo_random_bytes(size, seed).
std::vector<std::uint8_t> package_bytes(const std::string& name, std::uint32_t type,
                                        std::size_t size, std::uint64_t seed) {
    test_support::PackageRecipe recipe;
    recipe.display_name = name;
    recipe.content_type = type;
    recipe.files.push_back(
        {.name = "default.xex", .bytes = test_support::pseudo_random_bytes(size, seed)});
    return test_support::build_package(recipe);
}

std::string content_path(const char* profile, const char* type, const char* name) {
    // Every package in these tests lies under the same 584109C2 folder, with the type and name
    // folders varying.
    return std::string("Content/") + profile + "/584109C2/" + type + "/" + name;
}

// Two profiles' copies of one game, a saved game beside it and a file that is no package.
std::vector<test_support::FatxFile> console_files() {
    // One byte vector serves both profiles, so the two copies are identical.
    const auto game = package_bytes("Sample Arcade Game", fatx::ARCADE_TITLE, 70000, 7);
    // The notes file and name.txt are not packages, so neither appears among the findings.
    return {
        {content_path(PROFILE_A, "000D0000", "0A1B2C3D4E5F"), game},
        {content_path(PROFILE_A, "00000001", "SAVEGAME0001"),
         package_bytes("Saved progress", 0x00000001, 5000, 8)},
        {content_path(PROFILE_B, "000D0000", "0A1B2C3D4E5F"), game},
        {"Content/0000000000000000/FFFE07D1/00010000/notes", std::vector<std::uint8_t>(900, 'x')},
        {"name.txt", {'U', 'S', 'B'}},
    };
}

// One line per package: inner path, profile, display name and content type in decimal, plus " !"
// when a problem was recorded. An expected text without '!' therefore also asserts that no package
// has a problem.
std::string found_list(const fatx::Findings& findings) {
    std::string out;
    for (const auto& p : findings.packages)
        out += p.inner_path + " [" + p.profile + "] " + p.summary.display_name + " " +
               std::to_string(p.summary.content_type) + (p.problem.empty() ? "" : " !") + "\n";
    return out;
}

TEST(ConsoleStorage, FindsAndReadsPackagesInEveryLayout) {
    struct Case {
        const char* name;
        FatxLayout layout;
        fatx::Place place;
    };
    // Covers both table widths, data over 1 GiB split into two Data files, drive and partition
    // images, small clusters with fragmented chains, and deleted folder entries. place is the kind
    // of storage find_packages must report.
    const std::vector<Case> cases = {
        {"stick, 16-bit table",
         {.medium = FatxMedium::stick, .entry_bits = 16},
         fatx::Place::usb_stick},
        {"stick, 32-bit table",
         {.medium = FatxMedium::stick, .entry_bits = 32},
         fatx::Place::usb_stick},
        {"stick over two Data files",
         {.medium = FatxMedium::stick, .data_bytes = (1ull << 30) + (64ull << 20)},
         fatx::Place::usb_stick},
        {"drive, 16-bit table", {.medium = FatxMedium::drive}, fatx::Place::drive},
        {"partition image, 32-bit table",
         {.medium = FatxMedium::partition, .entry_bits = 32},
         fatx::Place::drive},
        {"fragmented chains, small clusters",
         {.medium = FatxMedium::stick, .sectors_per_cluster = 8, .fragmented = true},
         fatx::Place::usb_stick},
        {"deleted entries",
         {.medium = FatxMedium::partition, .deleted_entries = true},
         fatx::Place::drive},
    };
    // Lines come in the byte order of their inner paths: 00000001 sorts before 000D0000, and
    // profile A before B. Content types print in decimal, 1 and 851968.
    const std::string expected = content_path(PROFILE_A, "00000001", "SAVEGAME0001") + " [" +
                                 PROFILE_A + "] Saved progress 1\n" +
                                 content_path(PROFILE_A, "000D0000", "0A1B2C3D4E5F") + " [" +
                                 PROFILE_A + "] Sample Arcade Game 851968\n" +
                                 content_path(PROFILE_B, "000D0000", "0A1B2C3D4E5F") + " [" +
                                 PROFILE_B + "] Sample Arcade Game 851968\n";
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ScopedTempDir dir;
        c.layout.files = console_files();
        // A stick is a folder of Data files written into dir itself; the other media are one image
        // file.
        const auto where =
            c.layout.medium == FatxMedium::stick ? dir.path() : dir.path() / "drive.img";
        const FatxImage image = test_support::write_fatx(where, c.layout);
        std::vector<std::filesystem::path> ways = {image.source};
        // A stick is reached from its parent folder, its own folder or any one of its Data files,
        // and each must give the same findings.
        if (c.layout.medium == FatxMedium::stick)
            ways = {dir.path(), image.source, image.source / "Data0000", image.source / "Data0001"};
        for (const auto& way : ways) {
            SCOPED_TRACE(way.string());
            const auto findings = fatx::find_packages(way);
            EXPECT_EQ(findings.place, c.place);
            EXPECT_EQ(found_list(findings), expected);
            // By the order above, packages[2] is profile B's copy of the game.
            ASSERT_EQ(findings.packages.size(), 3u);
            // Read as a file is read: every check of the package holds.
            const stfs_extract::StfsPackage package(findings.packages[2].path_text,
                                                    fatx::open_found(findings.packages[2]));
            EXPECT_EQ(package.display_name(), "Sample Arcade Game");
            const auto& xex = package.list_files().at(0);
            // 70000 bytes with seed 7 are the game's default.xex as console_files wrote it.
            EXPECT_EQ(package.read_file_data(xex.start_block, xex.file_size),
                      test_support::pseudo_random_bytes(70000, 7));
            package.check_file(xex);
        }
    }
}

#ifndef _WIN32
// A drive image attached read-only as a loop device: what a player gives who plugs the drive in.
// Needs the right to attach one (root, and loop devices in this machine); skipped otherwise.
TEST(ConsoleStorage, ADriveGivenAsItsDeviceIsReadWithoutWritingIt) {
    test_support::ScopedTempDir dir;
    const auto image_path = dir.path() / "drive.img";
    const FatxImage image = test_support::write_fatx(
        image_path, {.medium = FatxMedium::drive, .files = console_files()});
    const auto before = files::change_stamp(image_path);
    std::string device;
    {
        // timeout bounds losetup. --find picks a free device and --show prints its name, which is
        // read back through the pipe.
        const std::string command = "timeout 20 losetup --find --show --read-only '" +
                                    image_path.string() + "' 2>/dev/null";
        std::FILE* out = ::popen(command.c_str(), "r");
        ASSERT_NE(out, nullptr);
        char line[256] = {};
        if (std::fgets(line, sizeof line, out)) device = line;
        // A nonzero exit from the command counts as no device, even if a line was printed.
        if (::pclose(out) != 0) device.clear();
        // Strips the newline printed after the device name.
        while (!device.empty() && (device.back() == '\n' || device.back() == ' '))
            device.pop_back();
    }
    if (device.empty()) GTEST_SKIP() << "no loop device can be attached here";
    // Detaches in its destructor, so the device is freed even when an ASSERT below ends the test
    // early.
    struct Detach {
        std::string device;
        ~Detach() { std::system(("timeout 20 losetup -d '" + device + "'").c_str()); }
    } detach{device};

    std::error_code ec;
    EXPECT_FALSE(files::ReadOnlyFile::open(device, ec).is_open());  // a package file never is
    // open_file_or_drive accepts the block device that open refuses, and its size must equal the
    // image's.
    const auto drive = files::ReadOnlyFile::open_file_or_drive(device, ec);
    ASSERT_TRUE(drive.is_open()) << ec.message();
    EXPECT_EQ(drive.size(), std::filesystem::file_size(image_path));

    const auto findings = fatx::find_packages(device);
    // A device gives drive_device rather than drive, and where_found gives the text shown for it.
    EXPECT_EQ(findings.place, fatx::Place::drive_device);
    EXPECT_EQ(fatx::where_found(findings.place), "on the console drive");
    ASSERT_EQ(findings.packages.size(), 3u);
    const stfs_extract::StfsPackage package(findings.packages[2].path_text,
                                            fatx::open_found(findings.packages[2]));
    const auto& xex = package.list_files().at(0);
    EXPECT_EQ(package.read_file_data(xex.start_block, xex.file_size),
              test_support::pseudo_random_bytes(70000, 7));
    // An unchanged change stamp shows that nothing was written to the image through the device.
    EXPECT_EQ(files::change_stamp(image_path), before);
    // Marks image as used; only its file on disk matters after the write.
    static_cast<void>(image);
}

#endif

TEST(ConsoleStorage, AFolderIsSearchedByHeadersWithoutFollowingLinks) {
    test_support::ScopedTempDir dir;
    const auto copy = dir.path() / "copied" / "Content" / PROFILE_A / "584109C2" / "000D0000";
    std::filesystem::create_directories(copy);
    const auto game = package_bytes("Sample Arcade Game", fatx::ARCADE_TITLE, 5000, 3);
    test_support::write_file(copy / "0A1B2C3D4E5F", game);
    test_support::write_file(dir.path() / "copied" / "readme.txt",
                             std::vector<std::uint8_t>(2000, 'r'));
    // loop points back at copied, so following links would walk the same tree again and again.
    std::filesystem::create_directory_symlink(dir.path() / "copied",
                                              dir.path() / "copied" / "loop");
    // Packages are told apart by their headers. readme.txt is skipped and the one package is found
    // once, so the link was not followed.
    const auto findings = fatx::find_packages(dir.path() / "copied");
    EXPECT_EQ(findings.place, fatx::Place::folder);
    ASSERT_EQ(findings.packages.size(), 1u);
    EXPECT_EQ(findings.packages[0].inner_path,
              std::string("Content/") + PROFILE_A + "/584109C2/000D0000/0A1B2C3D4E5F");
    EXPECT_EQ(findings.packages[0].profile, PROFILE_A);
    EXPECT_NO_THROW(stfs_extract::StfsPackage(findings.packages[0].path_text,
                                              fatx::open_found(findings.packages[0])));
    // Bounded: nothing below the depth allowed is looked at.
    EXPECT_TRUE(fatx::find_packages(dir.path() / "copied", {.depth = 2}).packages.empty());
}

TEST(ConsoleStorage, DamageIsRefusedNamingTheFileAndThePackage) {
    const std::string game = content_path(PROFILE_A, "000D0000", "0A1B2C3D4E5F");
    struct Case {
        const char* name;
        std::function<void(const FatxImage&)> damage;
        std::string expected;  // in the error, or in the game's problem
        bool whole_source;     // the storage itself is refused, not only the package
    };
    // The first cluster of the game's chain as write_fatx laid it out.
    const auto first = [&](const FatxImage& image) { return image.clusters.at(game).front(); };
    const std::vector<Case> cases = {
        {"boot sector",
         [](const FatxImage& i) {
             // Overwrites the partition's first four bytes, so its boot sector no longer holds.
             i.write(i.partition_offset, {'X', 'X', 'X', 'X'});
         },
         "The console's storage is damaged: its boot sector", true},
        {"table's entry width",
         [](const FatxImage& i) {
             // Overwrites the first four bytes of the allocation table, which the case's name ties
             // to the table's entry width.
             i.write(i.fat_offset, {0x12, 0x34, 0x56, 0x78});
         },
         "The console's storage is damaged: its file allocation table", true},
        {"a loop",
         [&](const FatxImage& i) { i.set_link(i.clusters.at(game)[2], i.clusters.at(game)[1]); },
         "the chain of the package “" + game + "” runs in a loop", false},
        {"outside the partition", [&](const FatxImage& i) { i.set_link(first(i), 0xFF00); },
         "the chain of the package “" + game + "” leads outside the partition", false},
        {"a chain shorter than the file", [&](const FatxImage& i) { i.set_link(first(i), 0xFFFF); },
         "the chain of the package “" + game + "” ends before the file does", false},
        {"a free cluster in the chain", [&](const FatxImage& i) { i.set_link(first(i), 0); },
         "runs into a free cluster", false},
        {"a cut-short Data file",
         [&](const FatxImage& i) {
             // Truncates the last Data piece to a length computed from the offsets of the game's
             // first cluster and of cluster 1. This cuts the game's data while the rest stays
             // readable, since whole_source is false.
             std::filesystem::resize_file(i.pieces.back(),
                                          i.cluster_offset(first(i)) + 100 - i.cluster_offset(1));
         },
         "is incomplete: its file “Data0002” is missing or cut short, where the package “" + game,
         false},
        {"a missing Data file",
         [](const FatxImage& i) { std::filesystem::remove(i.pieces.back()); },
         "is incomplete: its file “Data0002” is missing or cut short", true},
        {"a bad folder entry",
         [](const FatxImage& i) {
             // Writes one byte over the start of the Content folder's first cluster.
             i.write(i.cluster_offset(i.clusters.at("Content").front()), {60});
         },
         "The console's storage is damaged: a bad entry in the folder “Content”", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ScopedTempDir dir;
        // Eight sectors per cluster give the game a chain long enough for the loop case, which
        // links its third cluster.
        FatxLayout layout{.medium = FatxMedium::stick, .sectors_per_cluster = 8};
        layout.files = console_files();
        const FatxImage image = test_support::write_fatx(dir.path(), layout);
        c.damage(image);
        std::string message;
        // Either find_packages returns and the game carries a problem that open_found turns into
        // StfsError, or it throws StfsDamage for the whole source; whole_source says which is
        // expected.
        try {
            const auto findings = fatx::find_packages(image.source);
            EXPECT_FALSE(c.whole_source) << found_list(findings);
            for (const auto& p : findings.packages)
                if (p.inner_path == game) message = p.problem;
            // The package is never offered as readable.
            for (const auto& p : findings.packages) {
                if (p.inner_path == game) {
                    EXPECT_THROW(fatx::open_found(p), stfs_extract::StfsError);
                }
            }
        } catch (const stfs_extract::StfsDamage& damage) {
            EXPECT_TRUE(c.whole_source);
            message = damage.what();
        }
        EXPECT_NE(message.find(c.expected), std::string::npos) << message;
        // Every message must also name the source path.
        EXPECT_NE(message.find(image.source.string()), std::string::npos) << message;
    }
}

TEST(ConsoleStorage, APlainFileIsLeftToTheReader) {
    test_support::ScopedTempDir dir;
    test_support::write_file(dir.path() / "game.pkg",
                             package_bytes("Sample Arcade Game", fatx::ARCADE_TITLE, 100, 1));
    test_support::write_file(dir.path() / "other.bin", std::vector<std::uint8_t>(5000, 'z'));
    // A package file gives package_file with its summary. A file that is no package gives the same
    // place and an empty list, not an error.
    const auto game = fatx::find_packages(dir.path() / "game.pkg");
    EXPECT_EQ(game.place, fatx::Place::package_file);
    ASSERT_EQ(game.packages.size(), 1u);
    EXPECT_EQ(game.packages[0].summary.display_name, "Sample Arcade Game");
    const auto other = fatx::find_packages(dir.path() / "other.bin");
    EXPECT_EQ(other.place, fatx::Place::package_file);
    EXPECT_TRUE(other.packages.empty());
}

}  // namespace
