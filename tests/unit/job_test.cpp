#include "launcher/core/job.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "files/files.h"
#include "launcher/core/data_lock.h"
#include "launcher/core/game.h"
#include "launcher/core/game_files.h"
#include "launcher/core/internal/job.h"
#include "launcher/core/swap_calls.h"
#include "stfs_extract/internal/package_reader.h"
#include "stfs_extract/stfs_package.h"
#include "support/file_io.h"
#include "support/stfs_builder.h"
#include "support/temp_dir.h"
#include "support/write_limits.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test_support::PackageFile;
using test_support::PackageRecipe;

struct Recorder : JobSink {
    std::vector<std::string> statuses, failures;
    std::vector<double> percents;
    // Whether a marker stood on disk as each status was reported (the job's progress in time).
    fs::path marker;
    std::vector<bool> marker_seen;
    void status(const std::string& t) override {
        statuses.push_back(t);
        marker_seen.push_back(!marker.empty() && fs::exists(marker));
    }
    void progress(double p) override { percents.push_back(p); }
    void failure(const std::string& t) override { failures.push_back(t); }
};

std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The names of a tree (tree_contents), sorted.
std::vector<std::string> names_of(const std::map<std::string, std::string>& tree) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : tree) names.push_back(name);
    return names;
}

// What an extraction of `recipe` must leave in game_data: its files, their RAWFiles copies, the
// marker and nothing else.
std::vector<std::string> tree_of(const PackageRecipe& recipe) {
    std::vector<std::string> names = {".extracted_ok", "RAWFiles"};
    for (const auto& f : recipe.files) {
        if (f.bytes.empty()) continue;
        names.push_back(f.name);
        if (launcher::is_required_file(f.name)) names.push_back("RAWFiles/" + f.name);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

struct JobFixture : ::testing::Test {
    test_support::ScopedTempDir tmp;
    Layout layout = make_layout({tmp.path() / "app", tmp.path() / "app"});
    fs::path package = tmp.path() / "My Package.bin";
    // The reader's sentence for damage to `what` in this package: the sentence itself is the
    // reader's tests' to check.
    std::string damaged_text(const std::string& what) const {
        return stfs_extract::damage_message(stfs_extract::Fault::damaged, what, package);
    }
    std::string xex_digest;

    void write_package(const PackageRecipe& recipe) {
        const auto bytes = test_support::build_package(recipe);
        std::ofstream(package, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    // The sample package and the digest of its default.xex.
    void write_sample() {
        write_package(test_support::sample_package_recipe());
        const auto xex = test_support::sample_xex_bytes();
        const auto f = tmp.path() / "xex";
        std::ofstream(f, std::ios::binary)
            .write(reinterpret_cast<const char*>(xex.data()),
                   static_cast<std::streamsize>(xex.size()));
        xex_digest = _hash_file(f);
    }
    Recorder run(std::string_view expected) {
        Recorder r;
        r.marker = layout.EXTRACT_MARKER;
        run_extraction_job(package.string(), layout, expected, r);
        return r;
    }
    void write_bytes(const std::vector<std::uint8_t>& bytes) {
        std::ofstream(package, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    // The sample package with one more file, "first.dat", extracted: the earlier tree that a
    // test's next package replaces. Gives its recipe.
    PackageRecipe extract_first() {
        write_sample();
        auto first = test_support::sample_package_recipe();
        first.files.push_back({"first.dat", bytes_of("first")});
        write_package(first);
        EXPECT_TRUE(run(xex_digest).failures.empty());
        return first;
    }
    // Nothing of a job's own is left beside game_data but the lock file and the record.
    void expect_no_leftovers() {
        EXPECT_FALSE(fs::exists(fs::symlink_status(staging_folder(layout))));
        EXPECT_FALSE(fs::exists(fs::symlink_status(retired_folder(layout))));
        EXPECT_FALSE(fs::exists(fs::symlink_status(next_extraction_record(layout))));
    }
};

std::string one_shot_sha256(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", md[i]);
        hex += b;
    }
    return hex;
}

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(HashFile, MatchesKnownDigestsAcrossChunkBoundaries) {
    test_support::ScopedTempDir tmp;
    const auto p = tmp.path() / "f";
    std::ofstream(p, std::ios::binary) << "abc";
    EXPECT_EQ(_hash_file(p), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    for (std::size_t size : {std::size_t{0}, std::size_t{1} << 20, (std::size_t{2} << 20) + 3}) {
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 131 % 251);
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
        EXPECT_EQ(_hash_file(p), one_shot_sha256(content)) << size;
    }
    EXPECT_THROW(_hash_file(tmp.path() / "missing"), std::runtime_error);
}

TEST_F(JobFixture, NotAPackageChangesNothingOnDisk) {
    std::ofstream(package, std::ios::binary) << "PK\x03\x04rest of a zip";
    const auto r = run(std::string(64, '0'));
    const std::string msg = "not an STFS package (magic=b'PK\\x03\\x04'): " + package.string();
    ASSERT_EQ(r.failures, std::vector<std::string>{msg});
    EXPECT_EQ(r.statuses,
              (std::vector<std::string>{"Reading package...", "Extraction failed: " + msg}));
    // Only the data folder's lock file (data_lock.h), which the job takes first.
    std::vector<fs::path> left;
    for (const auto& e : fs::recursive_directory_iterator(layout.DATA_DIR))
        left.push_back(e.path());
    EXPECT_EQ(left, std::vector<fs::path>{layout.DATA_DIR / ".extraction.lock"});
}

TEST_F(JobFixture, NotAPackageLeavesAnEarlierExtractionAlone) {
    write_sample();
    ASSERT_TRUE(run(xex_digest).failures.empty());
    const auto marker = read(layout.EXTRACT_MARKER);
    std::ofstream(package, std::ios::binary | std::ios::trunc) << "not a package";
    ASSERT_EQ(run(xex_digest).failures.size(), 1u);
    EXPECT_EQ(read(layout.EXTRACT_MARKER), marker);
    EXPECT_TRUE(_game_data_present(layout));
}

// The sample package's bytes with one change made by `edit`, which gets the intact package.
std::vector<std::uint8_t> damaged_sample(
    const std::function<void(std::vector<std::uint8_t>&, const stfs_extract::StfsPackage&)>& edit) {
    auto bytes = test_support::build_package(test_support::sample_package_recipe());
    const stfs_extract::StfsPackage intact("intact", bytes);
    edit(bytes, intact);
    return bytes;
}

std::uint32_t start_of(const stfs_extract::StfsPackage& package, std::string_view name) {
    for (const auto& entry : package.list_files())
        if (entry.name == name) return entry.start_block;
    ADD_FAILURE() << name;
    return 0;
}

// Refused at opening, before anything is written: an earlier extraction stays ready.
TEST_F(JobFixture, RefusedPackageLeavesTheEarlierExtractionReady) {
    const struct {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&, const stfs_extract::StfsPackage&)> edit;
        std::string expected_start;
    } cases[] = {
        {"cut off at 97 %", [](auto& b, const auto&) { b.resize(b.size() * 97 / 100); },
         "This package is incomplete: it ends inside the file \u201c"},
        {"a damaged listing",
         [](auto& b, const auto& p) {
             b[stfs_extract::reader_of(p)._block_offset(p.file_table_block_number()) + 1] ^= 1;
         },
         damaged_text("its file listing")},
        {"a damaged hash table",
         [](auto& b, const auto& p) { b[stfs_extract::reader_of(p)._table_offset(0, 1) + 7] ^= 1; },
         damaged_text("its hash tables")},
    };
    write_sample();
    ASSERT_TRUE(run(xex_digest).failures.empty());
    const auto marker = read(layout.EXTRACT_MARKER);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = damaged_sample(c.edit);
        std::ofstream(package, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        const auto r = run(xex_digest);
        ASSERT_EQ(r.failures.size(), 1u);
        EXPECT_TRUE(r.failures[0].starts_with(c.expected_start)) << r.failures[0];
        EXPECT_TRUE(r.failures[0].ends_with(
            ". Copy the package from the console again, then extract it once more: " +
            package.string()))
            << r.failures[0];
        EXPECT_EQ(r.statuses.back(), "Extraction failed: " + r.failures[0]);
        EXPECT_EQ(read(layout.EXTRACT_MARKER), marker);
        EXPECT_TRUE(_game_data_present(layout));
    }
}

TEST_F(JobFixture, ADamagedFileFailsAndKeepsTheEarlierTreeAsItWas) {
    write_sample();
    ASSERT_TRUE(run(xex_digest).failures.empty());
    const auto before = test_support::tree_contents(layout.DATA_DIR);
    const auto bytes = damaged_sample([](auto& b, const stfs_extract::StfsPackage& p) {
        b[stfs_extract::reader_of(p)._block_offset(start_of(p, "assets.cmp") + 1) + 100] ^= 0x20;
    });
    std::ofstream(package, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    const auto r = run(xex_digest);
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0], damaged_text("the file \u201cassets.cmp\u201d"));
    EXPECT_EQ(r.statuses.back(), "Extraction failed: " + r.failures[0]);
    EXPECT_EQ(test_support::tree_contents(layout.DATA_DIR), before);
    EXPECT_TRUE(_game_data_present(layout));
}

TEST_F(JobFixture, SuccessWritesTheMarkerAndMakesTheGameReady) {
    write_sample();
    const auto r = run(xex_digest);
    ASSERT_TRUE(r.failures.empty()) << r.failures[0];
    const auto names_count = r.statuses.size() - 4;  // reading, each file, done, verifying, success
    EXPECT_EQ(r.statuses.front(), "Reading package...");
    EXPECT_EQ(r.statuses[r.statuses.size() - 2], "Verifying game version...");
    EXPECT_EQ(r.statuses.back(),
              "Extracted " + std::to_string(names_count) + " files successfully.");
    // The count and the digest, then every file written with its size and SHA-256.
    const auto marker = read(layout.EXTRACT_MARKER);
    const std::string head =
        std::to_string(names_count) +
        " files extracted from My Package.bin\ndefault.xex sha256: " + xex_digest + "\n";
    ASSERT_EQ(marker.substr(0, head.size()), head);
    std::string listing;
    for (const auto& [name, bytes] : test_support::tree_contents(layout.GAME_DATA_DIR)) {
        if (name == ".extracted_ok" || name == "RAWFiles") continue;
        listing += one_shot_sha256(bytes) + " " + std::to_string(bytes.size()) + " " + name + "\n";
    }
    EXPECT_EQ(sorted_lines(marker.substr(head.size())), sorted_lines(listing));
    EXPECT_TRUE(_game_data_present(layout));
    EXPECT_DOUBLE_EQ(r.percents.back(), 100.0);
}

// A file name may hold a line break on Linux: the marker stays one line a field, and vouches.
TEST_F(JobFixture, APackageNameWithALineBreakStillEndsReady) {
    write_sample();
    const auto odd = tmp.path() / "My\nPackage\r.bin";
    fs::rename(package, odd);
    package = odd;
    const auto r = run(xex_digest);
    ASSERT_TRUE(r.failures.empty()) << r.failures[0];
    EXPECT_TRUE(read(layout.EXTRACT_MARKER).find(" files extracted from My?Package?.bin\n") !=
                std::string::npos);
    EXPECT_TRUE(_game_data_present(layout));
}

TEST_F(JobFixture, ProgressRunsFromTheFirstFileToDone) {
    PackageRecipe recipe;
    recipe.files.push_back({"default.xex", bytes_of("xex")});
    for (int i = 1; i < 35; ++i)
        recipe.files.push_back({"file" + std::to_string(i) + ".dat", bytes_of("d")});
    write_package(recipe);
    const auto r = run(std::string(64, '0'));
    ASSERT_GE(r.statuses.size(), 37u);
    EXPECT_EQ(r.statuses[1], "Extracting default.xex (0/35)...");
    EXPECT_EQ(r.statuses[36], "Extracting done (35/35)...");
    ASSERT_EQ(r.percents.size(), 36u);
    EXPECT_DOUBLE_EQ(r.percents.front(), 0.0);
    EXPECT_DOUBLE_EQ(r.percents[7], 20.0);
    EXPECT_DOUBLE_EQ(r.percents.back(), 100.0);
}

TEST_F(JobFixture, WithoutDefaultXexNothingOfThePackageStays) {
    PackageRecipe recipe;
    recipe.files.push_back({"assets.cmp", bytes_of("assets")});
    recipe.files.push_back({"default.xex", {}});  // a placeholder of size 0 is no xex
    write_package(recipe);
    const auto r = run(std::string(64, '0'));
    const std::string msg =
        "default.xex wasn't found in the extracted package - is this really a Quarn-Oskel XBLA "
        "package?";
    EXPECT_EQ(r.failures, std::vector<std::string>{msg});
    EXPECT_EQ(r.statuses.back(), "Extraction failed: " + msg);
    EXPECT_FALSE(fs::exists(layout.GAME_DATA_DIR));
    expect_no_leftovers();
}

TEST_F(JobFixture, OnlySizeZeroEntriesEndsWithWasNotFound) {
    PackageRecipe recipe;
    recipe.files.push_back({"folder", {}});
    write_package(recipe);
    const auto r = run(std::string(64, '0'));
    EXPECT_EQ(r.statuses[1], "Extracting done (0/0)...");
    EXPECT_EQ(r.percents, std::vector<double>{0.0});
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_NE(r.failures[0].find("wasn't found"), std::string::npos);
}

TEST_F(JobFixture, AnotherRevisionKeepsTheEarlierExtraction) {
    write_sample();
    ASSERT_TRUE(run(xex_digest).failures.empty());  // an earlier good extraction
    const auto before = test_support::tree_contents(layout.DATA_DIR);
    const std::string expected = "0123456789ab" + std::string(52, 'f');
    const auto r = run(expected);
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(
        r.failures[0],
        "This package's default.xex doesn't match the exact XBLA version this launcher was built "
        "and tested against (got " +
            xex_digest.substr(0, 12) +
            "..., expected 0123456789ab...). It may be a different region/revision or a corrupted "
            "file - the game likely wouldn't run correctly, so nothing was kept.");
    EXPECT_EQ(test_support::tree_contents(layout.DATA_DIR), before);
    EXPECT_TRUE(_game_data_present(layout));
}

TEST_F(JobFixture, VerifiedPackageLackingRequiredFilesFailsNamingThem) {
    PackageRecipe recipe = test_support::sample_package_recipe();
    std::erase_if(recipe.files, [](const PackageFile& f) {
        return f.name == "PanelMeta.xml" || f.name == "lextab.dat";
    });
    write_sample();  // only for the digest; rewrite the package without the files
    write_package(recipe);
    const auto r = run(xex_digest);
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0],
              "This package lacks files the game needs (lextab.dat, PanelMeta.xml), so it is not "
              "the complete game. Copy the whole package from the console again, then extract it "
              "once more.");
    EXPECT_EQ(r.statuses.back(), "Extraction failed: " + r.failures[0]);
    EXPECT_FALSE(fs::exists(layout.GAME_DATA_DIR));  // a first extraction leaves nothing
    expect_no_leftovers();
}

// The earlier tree stands, ready, while the job runs, whatever a player did to it; the whole new
// tree takes its place at once.
TEST_F(JobFixture, TheEarlierTreeStandsUntilTheNewOneTakesItsPlace) {
    write_sample();
    ASSERT_TRUE(run(xex_digest).failures.empty());
    ASSERT_TRUE(_game_data_present(layout));
    const auto fresh = test_support::tree_contents(layout.GAME_DATA_DIR);
    fs::remove(layout.GAME_DATA_DIR / "assets.cmp");
    fs::create_directories(layout.GAME_DATA_DIR / "assets.cmp" / "inside");
    std::ofstream(layout.GAME_DATA_DIR / "stray.txt") << "not the package's";
    const auto r = run(xex_digest);
    ASSERT_TRUE(r.failures.empty()) << r.failures[0];
    for (std::size_t i = 0; i + 1 < r.statuses.size(); ++i)
        EXPECT_TRUE(r.marker_seen[i]) << r.statuses[i];
    auto now = test_support::tree_contents(layout.GAME_DATA_DIR);
    EXPECT_EQ(names_of(now), names_of(fresh));
    now.erase(".extracted_ok");  // the same but for the time of its writing
    for (const auto& [name, bytes] : now) EXPECT_EQ(bytes, fresh.at(name)) << name;
    expect_no_leftovers();
}

TEST_F(JobFixture, APackageWithoutXexDoesNotVerifyAnOldOne) {
    write_sample();
    ASSERT_TRUE(run(xex_digest).failures.empty());
    const auto before = test_support::tree_contents(layout.DATA_DIR);
    PackageRecipe recipe;
    recipe.files.push_back({"assets.cmp", bytes_of("new assets")});
    write_package(recipe);
    const auto r = run(xex_digest);
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_NE(r.failures[0].find("wasn't found"), std::string::npos);
    // The old marker still vouches for the old files alone: the new assets.cmp never landed.
    EXPECT_EQ(test_support::tree_contents(layout.DATA_DIR), before);
}

TEST_F(JobFixture, AnEntryNamedLikeTheMarkerIsNotOne) {
    PackageRecipe recipe;
    recipe.files.push_back({".extracted_ok", bytes_of("forged")});
    recipe.files.push_back({"default.xex", bytes_of("wrong revision")});
    write_package(recipe);
    fs::create_directories(layout.GAME_DATA_DIR);
    const auto r = run(std::string(64, '0'));
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_FALSE(fs::exists(layout.EXTRACT_MARKER));
    // Not even while the digest is computed, when closing the window would end the job.
    const auto verifying =
        std::find(r.statuses.begin(), r.statuses.end(), "Verifying game version...");
    ASSERT_NE(verifying, r.statuses.end());
    EXPECT_FALSE(r.marker_seen[static_cast<std::size_t>(verifying - r.statuses.begin())]);

    // Nor when the digest check never runs.
    recipe.files.pop_back();
    write_package(recipe);
    run(std::string(64, '0'));
    EXPECT_FALSE(fs::exists(layout.EXTRACT_MARKER));
}

TEST_F(JobFixture, AMarkerNamedEntryIsNeverWrittenNorCounted) {
    PackageRecipe recipe = test_support::sample_package_recipe();
    recipe.files.insert(recipe.files.begin(), {".extracted_ok", bytes_of("forged")});
    write_package(recipe);
    write_sample();  // the digest only
    write_package(recipe);
    const auto r = run(xex_digest);
    ASSERT_TRUE(r.failures.empty()) << r.failures[0];
    // At no moment, a job closed half-way included, does a marker stand over unverified files.
    for (std::size_t i = 0; i + 1 < r.statuses.size(); ++i)
        EXPECT_FALSE(r.marker_seen[i]) << r.statuses[i];
    const auto real = std::count_if(recipe.files.begin(), recipe.files.end(),
                                    [](const PackageFile& f) { return !f.bytes.empty(); }) -
                      1;
    EXPECT_EQ(r.statuses[1], "Extracting default.xex (0/" + std::to_string(real) + ")...");
    EXPECT_EQ(read(layout.EXTRACT_MARKER).substr(0, read(layout.EXTRACT_MARKER).find('\n')),
              std::to_string(real) + " files extracted from My Package.bin");
}

TEST_F(JobFixture, TheMarkerReplacesALinkInsteadOfWritingThroughIt) {
    write_sample();
    fs::create_directories(layout.GAME_DATA_DIR);
    const auto outside = tmp.path() / "outside.txt";
    std::ofstream(outside) << "keep me";
    fs::create_symlink(outside, layout.EXTRACT_MARKER);
    fs::create_symlink(outside, files::temporary_path(layout.EXTRACT_MARKER));
    ASSERT_TRUE(run(xex_digest).failures.empty());
    EXPECT_EQ(read(outside), "keep me");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(layout.EXTRACT_MARKER)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(files::temporary_path(layout.EXTRACT_MARKER))));
}

// A linked game_data may lead to a folder the player shares with other things: each extraction
// takes out exactly what the earlier one wrote there, and nothing of the player's; a refused
// package changes nothing.
TEST_F(JobFixture, ALinkedGameDataKeepsThePlayersOwnFiles) {
    write_sample();
    const auto moved = tmp.path() / "other disk" / "shared";
    fs::create_directories(moved / "other game");
    fs::create_directories(layout.DATA_DIR);
    fs::create_symlink(moved, layout.GAME_DATA_DIR);
    auto bigger = test_support::sample_package_recipe();
    bigger.files.push_back({"only in the first.dat", bytes_of("first")});
    bigger.files.push_back({"PanelMeta.xml.bak", bytes_of("first")});
    write_package(bigger);
    ASSERT_TRUE(run(xex_digest).failures.empty());
    ASSERT_TRUE(_game_data_present(layout));
    std::ofstream(moved / "other game" / "save.dat") << "the player's";
    std::ofstream(moved / "notes.txt") << "the player's";
    std::ofstream(moved / "RAWFiles" / "mine.txt") << "the player's";
    const auto players = std::vector<std::string>{"RAWFiles/mine.txt", "notes.txt", "other game",
                                                  "other game/save.dat"};

    const auto before = test_support::tree_contents(moved);
    EXPECT_EQ(run("0123456789ab" + std::string(52, 'f')).failures.size(), 1u);
    EXPECT_EQ(test_support::tree_contents(moved), before);
    EXPECT_TRUE(fs::is_symlink(layout.GAME_DATA_DIR));

    const auto smaller = test_support::sample_package_recipe();
    write_package(smaller);
    ASSERT_TRUE(run(xex_digest).failures.empty());
    EXPECT_TRUE(_game_data_present(layout));
    EXPECT_TRUE(fs::is_symlink(layout.GAME_DATA_DIR));
    auto expected = tree_of(smaller);
    expected.insert(expected.end(), players.begin(), players.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_of(test_support::tree_contents(moved)), expected);
    EXPECT_EQ(read(moved / "RAWFiles" / "mine.txt"), "the player's");
    expect_no_leftovers();
}

// A record edited by hand or damaged on disk names only what it names inside the tree: a name
// that leads out of it, a link or a folder, or a file reached through a linked RAWFiles, stays.
TEST_F(JobFixture, ARecordNeverLeadsOutOfTheTree) {
    write_sample();
    const auto moved = tmp.path() / "other disk" / "shared";
    const auto outside = tmp.path() / "outside";
    fs::create_directories(moved);
    fs::create_directories(outside / "RAWFiles");
    fs::create_directories(layout.DATA_DIR);
    fs::create_symlink(moved, layout.GAME_DATA_DIR);
    ASSERT_TRUE(run(xex_digest).failures.empty());
    const std::vector<fs::path> victims = {outside / "up.txt", outside / "absolute.txt",
                                           outside / "RAWFiles" / "lextab.dat",
                                           outside / "linked.txt"};
    for (const auto& victim : victims) std::ofstream(victim) << "the player's";
    fs::create_symlink(outside / "linked.txt", moved / "a link.txt");
    fs::create_directories(moved / "a folder");
    std::ofstream(moved / "a folder" / "inside.txt") << "the player's";
    std::ofstream(extraction_record(layout), std::ios::app)
        << "../../outside/up.txt\n"
        << (outside / "absolute.txt").string() << "\n"
        << "RAWFiles/../../../outside/RAWFiles/lextab.dat\n"
        << "a link.txt\na folder\n\n";
    // The copies' folder a link to the player's own: replaced, and nothing removed through it.
    fs::remove_all(moved / "RAWFiles");
    fs::create_directory_symlink(outside / "RAWFiles", moved / "RAWFiles");
    auto smaller = test_support::sample_package_recipe();
    std::erase_if(smaller.files, [](const PackageFile& f) { return f.name == "lextab.dat"; });
    smaller.files.push_back({"lextab.dat", bytes_of("other")});
    write_package(smaller);
    ASSERT_TRUE(run(xex_digest).failures.empty());
    for (const auto& victim : victims) EXPECT_EQ(read(victim), "the player's") << victim;
    EXPECT_TRUE(fs::is_symlink(moved / "a link.txt"));
    EXPECT_EQ(read(moved / "a folder" / "inside.txt"), "the player's");
    EXPECT_TRUE(_game_data_present(layout));
}

// Puts `calls` in place while it lives.
struct ScopedSwapCalls {
    SwapCalls before;
    explicit ScopedSwapCalls(SwapCalls calls) : before(replace_swap_calls(std::move(calls))) {}
    ~ScopedSwapCalls() { replace_swap_calls(std::move(before)); }
};

// The swap as Windows always makes it (a rename aside and a rename in), here through the seam,
// with each of its renames failing in turn: the job reports what happened, a ready game_data
// is always the earlier tree or the new one, and the next start leaves it whole and ready, the
// new one wherever the job said it succeeded.
TEST_F(JobFixture, TheRenameAsideSwapKeepsOldOrNewWhicheverRenameFails) {
    extract_first();
    const auto old_tree = test_support::tree_contents(layout.GAME_DATA_DIR);
    const auto old_data = tmp.path() / "old data";
    fs::copy(layout.DATA_DIR, old_data, fs::copy_options::recursive);
    const auto second = test_support::sample_package_recipe();
    write_package(second);
    int renames = 0, failing = 0;
    const auto rename = [&](const fs::path& from, const fs::path& to) {
        if (++renames == failing) return std::make_error_code(std::errc::io_error);
        return files::rename_entry(from, to);
    };
    const auto unsupported = [](const fs::path&, const fs::path&) {
        return std::make_error_code(std::errc::operation_not_supported);
    };
    const ScopedSwapCalls aside({.exchange = unsupported, .rename = rename});
    std::map<std::string, std::string> new_tree;
    for (failing = 0;; ++failing) {
        SCOPED_TRACE(failing);
        fs::remove_all(layout.DATA_DIR);
        fs::copy(old_data, layout.DATA_DIR, fs::copy_options::recursive);
        renames = 0;
        const auto r = run(xex_digest);
        const int job_renames = renames;
        const bool succeeded = r.failures.empty();
        if (failing == 0) {
            ASSERT_TRUE(succeeded) << r.failures[0];
            new_tree = test_support::tree_contents(layout.GAME_DATA_DIR);
            EXPECT_NE(new_tree, old_tree);
        }
        const auto now = test_support::tree_contents(layout.GAME_DATA_DIR);
        if (_game_data_present(layout)) {
            EXPECT_TRUE(now == old_tree || now == new_tree);
        }
        if (succeeded) {
            EXPECT_EQ(now, new_tree);
        }
        renames = -1000;  // the next start's renames go through
        EXPECT_EQ(settle_game_data(layout), std::nullopt);
        ASSERT_TRUE(_game_data_present(layout));
        const auto settled = test_support::tree_contents(layout.GAME_DATA_DIR);
        EXPECT_EQ(settled, succeeded ? new_tree : old_tree);
        EXPECT_EQ(read(extraction_record(layout)).find("first.dat") != std::string::npos,
                  !succeeded);
        expect_no_leftovers();
        if (failing > job_renames) break;  // past the job's last rename
    }
}

// A linked game_data's move, each of its renames failing in turn: a marker stands in game_data
// only over the earlier files or the new ones, never while they change, and the next start
// finishes the move.
TEST_F(JobFixture, ALinkedMoveHasNoMarkerWhileItsFilesChange) {
    write_sample();
    const auto moved = tmp.path() / "other disk" / "shared";
    fs::create_directories(moved);
    fs::create_directories(layout.DATA_DIR);
    fs::create_symlink(moved, layout.GAME_DATA_DIR);
    auto first = test_support::sample_package_recipe();
    first.files.push_back({"first.dat", bytes_of("first")});
    for (auto& f : first.files)
        if (f.name == "audio.xwb" || f.name == "assets.cmp") f.bytes.push_back('!');
    write_package(first);
    ASSERT_TRUE(run(xex_digest).failures.empty());
    std::ofstream(moved / "notes.txt") << "the player's";
    const auto old_tree = test_support::tree_contents(moved);
    const auto old_data = tmp.path() / "old data";
    const auto old_moved = tmp.path() / "old moved";
    fs::copy(layout.DATA_DIR, old_data,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::copy(moved, old_moved, fs::copy_options::recursive);
    write_package(test_support::sample_package_recipe());
    int renames = 0, failing = 0;
    const ScopedSwapCalls counted(
        {.exchange = {}, .rename = [&](const fs::path& from, const fs::path& to) {
             if (++renames == failing) return std::make_error_code(std::errc::io_error);
             return files::rename_entry(from, to);
         }});
    std::map<std::string, std::string> new_tree;
    for (failing = 0;; ++failing) {
        SCOPED_TRACE(failing);
        fs::remove_all(layout.DATA_DIR);
        fs::remove_all(moved);
        fs::copy(old_data, layout.DATA_DIR,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::copy(old_moved, moved, fs::copy_options::recursive);
        renames = 0;
        const bool succeeded = run(xex_digest).failures.empty();
        const int job_renames = renames;
        const auto now = test_support::tree_contents(moved);
        if (failing == 0) {
            ASSERT_TRUE(succeeded);
            new_tree = now;
        }
        if (fs::exists(layout.EXTRACT_MARKER)) {
            auto top = now;
            std::erase_if(top, [](const auto& e) { return e.first.starts_with(".game_data.new"); });
            EXPECT_TRUE(top == old_tree || top == new_tree) << "a marker over changed files";
        }
        renames = -1000;
        EXPECT_EQ(settle_game_data(layout), std::nullopt);
        ASSERT_TRUE(_game_data_present(layout));
        const auto settled = test_support::tree_contents(moved);
        if (succeeded) {
            EXPECT_EQ(settled, new_tree);
        }
        EXPECT_TRUE(settled == old_tree || settled == new_tree);
        expect_no_leftovers();
        if (failing > job_renames) break;
    }
}

// Once the new tree is in place the extraction has succeeded: a record that cannot be written
// then is written at the next start, and never stands stale beside the new tree after it.
TEST_F(JobFixture, ARecordThatCannotBeWrittenAfterTheSwapIsNoFailure) {
    const auto first = extract_first();
    write_package(test_support::sample_package_recipe());
    // A folder where the record's temporary file goes: it cannot be written.
    const auto blocked = files::temporary_path(extraction_record(layout));
    fs::create_directories(blocked / "in the way");
    const auto r = run(xex_digest);
    EXPECT_TRUE(r.failures.empty()) << r.failures[0];
    EXPECT_EQ(r.statuses.back().find("Extracted "), 0u);
    EXPECT_TRUE(_game_data_present(layout));
    EXPECT_FALSE(fs::exists(staging_folder(layout)));
    EXPECT_NE(read(extraction_record(layout)).find("first.dat"), std::string::npos);
    EXPECT_TRUE(settle_game_data(layout));  // still in the way: said, not hidden
    fs::remove_all(blocked);
    write_package(first);
    std::ofstream(files::temporary_path(layout.EXTRACT_MARKER)) << "torn";  // something left
    EXPECT_EQ(settle_game_data(layout), std::nullopt);
    EXPECT_EQ(read(extraction_record(layout)).find("first.dat"), std::string::npos);
}

// Settling says what stops it: only a lock another launcher holds is left unsaid, since that
// launcher's job settles first.
TEST_F(JobFixture, ALockThatCannotBeTakenIsSaidBySettling) {
    fs::create_directories(staging_folder(layout) / "RAWFiles");   // an interrupted job's tree
    fs::create_directories(layout.DATA_DIR / ".extraction.lock");  // a folder where the lock goes
    const auto said = settle_game_data(layout);
    ASSERT_TRUE(said);
    EXPECT_NE(said->find(".extraction.lock"), std::string::npos) << *said;
    fs::remove(layout.DATA_DIR / ".extraction.lock");
    const auto held = DataLock::acquire(layout);
    EXPECT_EQ(settle_game_data(layout), std::nullopt);
    EXPECT_TRUE(fs::exists(staging_folder(layout)));  // left for the lock's holder
}

// The name of the file that extraction writes last.
std::string last_file(const stfs_extract::StfsPackage& package) {
    std::string last;
    for (const auto& entry : package.list_files())
        if (entry.file_size > 0) last = entry.name;
    return last;
}

// Whatever refuses or ends the new extraction, the earlier one stays ready and byte for byte as
// it was, and nothing of the new package is left beside it.
TEST_F(JobFixture, AnyRefusalOverAReadyTreeLeavesItReadyAndAsItWas) {
    write_sample();
    const auto sample = test_support::build_package(test_support::sample_package_recipe());
    const stfs_extract::StfsPackage intact("intact", sample);
    const std::string last = last_file(intact);
    const auto without = [](std::string_view name) {
        auto recipe = test_support::sample_package_recipe();
        std::erase_if(recipe.files, [&](const PackageFile& f) { return f.name == name; });
        return test_support::build_package(recipe);
    };
    auto damaged = sample;
    damaged[stfs_extract::reader_of(intact)._block_offset(start_of(intact, last)) + 3] ^= 0x40;
    const auto with = [](const PackageFile& more) {
        auto recipe = test_support::sample_package_recipe();
        recipe.files.push_back(more);
        return test_support::build_package(recipe);
    };
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string expected;  // the digest asked for; empty: the package's own
        // Runs at each status; `cut` shortens the package file.
        std::function<void(const std::string& status, const std::function<void()>& cut)> during;
        std::string starts;
    } cases[] = {
        {"another revision",
         sample,
         "0123456789ab" + std::string(52, 'f'),
         {},
         "This package's default.xex doesn't match"},
        {"a required file missing",
         without("lextab.dat"),
         "",
         {},
         "This package lacks files the game needs (lextab.dat)"},
        {"no default.xex", without("default.xex"), "", {}, "default.xex wasn't found"},
        {"a file named by dots alone",
         with({.name = "..", .bytes = {'x'}}),
         "",
         {},
         "This package cannot be extracted: its listing names a file \u201c..\u201d"},
        {"two names equal ignoring case",
         with({.name = "MAINFONT.TTF", .bytes = {'x'}}),
         "",
         {},
         "This package cannot be extracted: its listing names the files "},
        {"damage in the file written last",
         damaged,
         "",
         {},
         damaged_text("the file \u201c" + last + "\u201d")},
        // Reading runs ahead of the writes: the cut comes before the first file is read.
        {"cut short during extraction, before the last file is read", sample, "",
         [&](const std::string& status, const std::function<void()>& cut) {
             if (status.starts_with("Extracting ")) cut();
         },
         "This package is incomplete: it ends inside the file \u201c" + last},
    };
    ASSERT_TRUE(run(xex_digest).failures.empty());
    const auto before = test_support::tree_contents(layout.DATA_DIR);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(c.bytes);
        struct Hooked : Recorder {
            std::function<void(const std::string&)> hook;
            void status(const std::string& t) override {
                if (hook) hook(t);
                Recorder::status(t);
            }
        } r;
        const auto cut = [&] {
            fs::resize_file(package,
                            stfs_extract::reader_of(intact)._block_offset(start_of(intact, last)));
        };
        if (c.during) r.hook = [&](const std::string& t) { c.during(t, cut); };
        run_extraction_job(package.string(), layout, c.expected.empty() ? xex_digest : c.expected,
                           r);
        ASSERT_EQ(r.failures.size(), 1u);
        EXPECT_TRUE(r.failures[0].starts_with(c.starts)) << r.failures[0];
        EXPECT_EQ(test_support::tree_contents(layout.DATA_DIR), before);
        EXPECT_TRUE(_game_data_present(layout));
        expect_no_leftovers();
    }
}

// A first extraction that fails leaves nothing but the lock file.
TEST_F(JobFixture, AFailedFirstExtractionLeavesNothingBehind) {
    write_sample();
    const auto sample = test_support::build_package(test_support::sample_package_recipe());
    const stfs_extract::StfsPackage intact("intact", sample);
    auto damaged = sample;
    damaged[stfs_extract::reader_of(intact)._block_offset(start_of(intact, last_file(intact))) +
            3] ^= 0x40;
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string expected;
    } cases[] = {
        {"another revision", sample, std::string(64, 'e')},
        {"damage in the file written last", damaged, xex_digest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(c.bytes);
        EXPECT_EQ(run(c.expected).failures.size(), 1u);
        EXPECT_EQ(names_of(test_support::tree_contents(layout.DATA_DIR)),
                  std::vector<std::string>{".extraction.lock"});
    }
}

// Another package of the same revision with fewer files: game_data holds exactly the new one.
TEST_F(JobFixture, AnExtractionLeavesExactlyThePackagesFiles) {
    write_sample();
    auto bigger = test_support::sample_package_recipe();
    for (int i = 0; i < 21; ++i)
        bigger.files.push_back({"extra" + std::to_string(i) + ".dat", bytes_of("first")});
    write_package(bigger);
    ASSERT_TRUE(run(xex_digest).failures.empty());
    ASSERT_EQ(names_of(test_support::tree_contents(layout.GAME_DATA_DIR)), tree_of(bigger));
    const auto smaller = test_support::sample_package_recipe();
    write_package(smaller);
    ASSERT_TRUE(run(xex_digest).failures.empty());
    EXPECT_EQ(names_of(test_support::tree_contents(layout.GAME_DATA_DIR)), tree_of(smaller));
    EXPECT_TRUE(_game_data_present(layout));
    expect_no_leftovers();
}

// What a job ended by a crash during its swap (or its removal of the earlier tree) leaves, and
// what settling at the next start makes of it: only a tree that passes the ready check moves
// into place, and nothing else of the crash stays.
TEST_F(JobFixture, StartUpSettlesAnInterruptedSwap) {
    const auto first = extract_first();
    const auto old_tree = test_support::tree_contents(layout.GAME_DATA_DIR);
    write_sample();
    ASSERT_TRUE(run(xex_digest).failures.empty());
    const auto new_tree = test_support::tree_contents(layout.GAME_DATA_DIR);
    const auto keep = tmp.path() / "kept";
    fs::create_directories(keep);
    fs::copy(layout.GAME_DATA_DIR, keep / "new", fs::copy_options::recursive);
    write_package(first);
    ASSERT_TRUE(run(xex_digest).failures.empty());
    fs::copy(layout.GAME_DATA_DIR, keep / "old", fs::copy_options::recursive);
    const auto half = keep / "half";  // a tree still being written: no marker yet
    fs::copy(keep / "new", half, fs::copy_options::recursive);
    fs::remove(half / ".extracted_ok");
    // A retired tree half removed: its marker went first, then some of its files.
    const auto gutted = keep / "gutted";
    fs::copy(keep / "old", gutted, fs::copy_options::recursive);
    for (const auto* gone : {".extracted_ok", "PanelMeta.xml", "audio.xwb", "intro.wmv"})
        fs::remove(gutted / gone);
    // A tree that lost files behind its marker's back (removed by an older launcher, by hand).
    const auto holed = keep / "holed";
    fs::copy(keep / "new", holed, fs::copy_options::recursive);
    fs::remove(holed / "audio.xwb");

    const struct {
        const char* name;
        const char* game_data;  // what stands at each place: a tree of `keep`, or none
        const char* staging;
        const char* retired;
        const std::map<std::string, std::string>* after;  // game_data then; null: not ready
    } cases[] = {
        {"between the two renames", nullptr, "new", "old", &new_tree},
        {"a first extraction before its rename", nullptr, "new", nullptr, &new_tree},
        {"the new tree not yet complete", nullptr, "half", "old", &old_tree},
        {"after the exchange", "new", "old", nullptr, &new_tree},
        {"a tree half written beside a ready one", "old", "half", nullptr, &old_tree},
        {"a first extraction half written", nullptr, "half", nullptr, nullptr},
        {"a retired tree half removed, game_data deleted", nullptr, "gutted", nullptr, nullptr},
        {"the same aside", nullptr, nullptr, "gutted", nullptr},
        {"a marker over missing files beside", nullptr, "holed", "gutted", nullptr},
        {"a marker over missing files, then the earlier tree", nullptr, "holed", "old", &old_tree},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& place :
             {layout.GAME_DATA_DIR, staging_folder(layout), retired_folder(layout)})
            fs::remove_all(place);
        const auto put = [&](const char* what, const fs::path& place) {
            if (what) fs::copy(keep / what, place, fs::copy_options::recursive);
        };
        put(c.game_data, layout.GAME_DATA_DIR);
        put(c.staging, staging_folder(layout));
        put(c.retired, retired_folder(layout));
        const auto before = test_support::tree_contents(layout.DATA_DIR);
        // Asking changes nothing.
        EXPECT_EQ(_game_data_present(layout), c.game_data != nullptr);
        EXPECT_EQ(test_support::tree_contents(layout.DATA_DIR), before);
        EXPECT_EQ(settle_game_data(layout), std::nullopt);
        EXPECT_EQ(_game_data_present(layout), c.after != nullptr);
        if (c.after) {
            EXPECT_EQ(test_support::tree_contents(layout.GAME_DATA_DIR), *c.after);
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(layout.GAME_DATA_DIR)));
        }
        expect_no_leftovers();
        // The record follows the tree in place.
        if (c.after) {
            EXPECT_EQ(read(extraction_record(layout)).find("first.dat") != std::string::npos,
                      c.after == &old_tree);
        }
        // The next extraction starts clean, and leaves nothing of the crash.
        ASSERT_TRUE(run(xex_digest).failures.empty());
        EXPECT_EQ(names_of(test_support::tree_contents(layout.GAME_DATA_DIR)), tree_of(first));
        expect_no_leftovers();
    }
}

// Leftovers go at start-up, with the lock, and only what no job owns: while a job holds the
// folder nothing is touched.
TEST_F(JobFixture, StartUpRemovesLeftoversThatNoJobOwns) {
    write_sample();
    ASSERT_TRUE(run(xex_digest).failures.empty());
    const auto ready = test_support::tree_contents(layout.GAME_DATA_DIR);
    fs::copy(layout.GAME_DATA_DIR, staging_folder(layout), fs::copy_options::recursive);
    fs::copy(layout.GAME_DATA_DIR, retired_folder(layout), fs::copy_options::recursive);
    const std::vector<fs::path> temporaries = {
        files::temporary_path(layout.EXTRACT_MARKER),
        files::temporary_path(extraction_record(layout)),
        files::temporary_path(next_extraction_record(layout)),
        files::temporary_path(layout.CONFIG_PATH)};
    for (const auto& temp : temporaries) std::ofstream(temp) << "torn";
    {
        const DataLock job = DataLock::acquire(layout);
        EXPECT_EQ(settle_game_data(layout), std::nullopt);
        EXPECT_TRUE(fs::exists(staging_folder(layout)));
        EXPECT_TRUE(fs::exists(temporaries[0]));
    }
    EXPECT_EQ(settle_game_data(layout), std::nullopt);
    expect_no_leftovers();
    for (const auto& temp : temporaries) EXPECT_FALSE(fs::exists(temp)) << temp;
    EXPECT_EQ(test_support::tree_contents(layout.GAME_DATA_DIR), ready);
    // Nothing left: no lock taken, and no data folder made where there is none.
    fs::remove_all(layout.DATA_DIR);
    EXPECT_EQ(settle_game_data(layout), std::nullopt);
    EXPECT_FALSE(fs::exists(layout.DATA_DIR));
}

// A large leftover is set aside at start-up in one rename and removed where nobody waits.
TEST_F(JobFixture, StartUpSetsALargeLeftoverAside) {
    fs::create_directories(staging_folder(layout) / "RAWFiles");
    for (int i = 0; i < 1000; ++i) std::ofstream(staging_folder(layout) / std::to_string(i));
    EXPECT_EQ(settle_game_data(layout), std::nullopt);
    expect_no_leftovers();
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(layout.DATA_DIR))
        if (entry.path().filename().string().starts_with(".game_data.gone-"))
            aside.push_back(entry.path().filename().string());
    EXPECT_EQ(aside.size(), 1u);
    sweep_removed_trees(layout);
    for (const auto& entry : fs::directory_iterator(layout.DATA_DIR))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".game_data.gone-"));
}

// What settling could not do reaches the player, not only "not ready".
TEST_F(JobFixture, SettlingSaysWhatItCouldNotDo) {
    write_sample();
    ASSERT_TRUE(run(xex_digest).failures.empty());
    fs::rename(layout.GAME_DATA_DIR, staging_folder(layout));
    const auto failing = [](const fs::path&, const fs::path&) {
        return std::make_error_code(std::errc::io_error);
    };
    const SwapCalls before = replace_swap_calls({.exchange = {}, .rename = failing});
    const auto problem = settle_game_data(layout);
    replace_swap_calls(before);
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find(
                  files::describe(std::make_error_code(std::errc::io_error), layout.GAME_DATA_DIR)),
              std::string::npos)
        << *problem;
    EXPECT_EQ(settle_game_data(layout), std::nullopt);  // once it can, it does
    EXPECT_TRUE(_game_data_present(layout));
}

// A linked game_data whose move-in a crash interrupted: the next start runs it again.
TEST_F(JobFixture, StartUpFinishesAnInterruptedMoveIntoALinkedGameData) {
    write_sample();
    const auto moved = tmp.path() / "other disk" / "shared";
    fs::create_directories(moved);
    fs::create_directories(layout.DATA_DIR);
    auto first = test_support::sample_package_recipe();
    first.files.push_back({"first.dat", bytes_of("first")});
    write_package(first);
    ASSERT_TRUE(run(xex_digest).failures.empty());  // into a real folder, to copy from
    const auto first_tree = tmp.path() / "first tree";
    fs::copy(layout.GAME_DATA_DIR, first_tree, fs::copy_options::recursive);
    write_sample();
    ASSERT_TRUE(run(xex_digest).failures.empty());
    const auto second_tree = tmp.path() / "second tree";
    fs::copy(layout.GAME_DATA_DIR, second_tree, fs::copy_options::recursive);
    const auto second_record = read(extraction_record(layout));
    const auto second = test_support::tree_contents(layout.GAME_DATA_DIR);

    for (int moved_already : {0, 3, 100}) {
        SCOPED_TRACE(moved_already);
        fs::remove_all(layout.GAME_DATA_DIR);
        fs::remove_all(moved);
        fs::copy(first_tree, moved, fs::copy_options::recursive);
        std::ofstream(moved / "mine.txt") << "the player's";
        fs::create_symlink(moved, layout.GAME_DATA_DIR);
        std::ofstream(extraction_record(layout)) << "first.dat\n" << second_record;
        // The crash: the next record written, the marker gone, some files moved in.
        std::ofstream(next_extraction_record(layout)) << second_record;
        fs::copy(second_tree, staging_folder(layout), fs::copy_options::recursive);
        fs::remove(layout.EXTRACT_MARKER);
        int n = 0;
        for (const auto& entry : fs::directory_iterator(staging_folder(layout))) {
            if (n++ >= moved_already) break;
            if (entry.is_regular_file() && entry.path().filename() != ".extracted_ok")
                fs::rename(entry.path(), moved / entry.path().filename());
        }
        EXPECT_EQ(settle_game_data(layout), std::nullopt);
        EXPECT_TRUE(_game_data_present(layout));
        auto now = test_support::tree_contents(moved);
        EXPECT_EQ(now.at("mine.txt"), "the player's");
        now.erase("mine.txt");
        EXPECT_EQ(now, second);
        EXPECT_EQ(read(extraction_record(layout)), second_record);
        expect_no_leftovers();
    }
}

TEST_F(JobFixture, SpecialFilesFailAtOnce) {
    ASSERT_EQ(::mkfifo(package.c_str(), 0600), 0);
    const auto r = run(std::string(64, '0'));  // a hang here is the fault
    EXPECT_EQ(r.failures, std::vector<std::string>{"Not a regular file: " + package.string()});
}

// A file whose last bytes never reach the disk (a file-size limit, a disk that fills up once the
// free space was checked) fails the job, and the earlier extraction stays as it was, ready.
TEST_F(JobFixture, AFailedWriteAtAFilesTailKeepsTheEarlierTree) {
    constexpr std::size_t WHOLE = 2 << 20;  // block-aligned: written at once, the tail buffered
    auto recipe = test_support::sample_package_recipe();
    recipe.files.push_back(
        {.name = "big.bin", .bytes = test_support::pseudo_random_bytes(WHOLE + 1234, 5)});
    // Room for two trees and a little more: the new one is written beside the old.
    const test_support::SmallFileSystem small(layout.APP_DIR, 16 << 20);
    write_sample();
    write_package(recipe);
    const std::string big = (staging_folder(layout) / "big.bin").string();
    ASSERT_TRUE(run(xex_digest).failures.empty());
    const auto before = test_support::tree_contents(layout.DATA_DIR);
    {
        const test_support::FileSizeLimit limit(WHOLE);
        const auto r = run(xex_digest);
        EXPECT_EQ(r.failures, std::vector<std::string>{"File too large: " + big});
        EXPECT_EQ(r.statuses.back(), "Extraction failed: File too large: " + big);
    }
    EXPECT_EQ(test_support::tree_contents(layout.DATA_DIR), before);
    EXPECT_TRUE(_game_data_present(layout));

    if (!small.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    struct FillingRecorder : Recorder {
        const test_support::SmallFileSystem* disk;
        fs::path filler;
        void status(const std::string& t) override {
            if (t.starts_with("Extracting big.bin ")) disk->fill(filler, WHOLE);
            Recorder::status(t);
        }
    } r;
    r.disk = &small;
    r.filler = layout.APP_DIR / "other";
    run_extraction_job(package.string(), layout, xex_digest, r);
    EXPECT_EQ(r.failures, std::vector<std::string>{"No space left on device: " + big});
    EXPECT_EQ(test_support::tree_contents(layout.DATA_DIR), before);
    EXPECT_TRUE(_game_data_present(layout));
    fs::remove(r.filler);

    // Too little room for a second tree, though enough to overwrite the first in place: refused
    // before anything is written, saying why.
    small.fill(r.filler, 3 << 20);
    const auto refused = run(xex_digest);
    ASSERT_EQ(refused.failures.size(), 1u);
    EXPECT_TRUE(
        refused.failures[0].starts_with("Not enough disk space to extract this package: "
                                        "it needs "))
        << refused.failures[0];
    EXPECT_NE(refused.failures[0].find(" beside the game data extracted earlier, which stays "
                                       "until the new files are complete and checked, but only "),
              std::string::npos)
        << refused.failures[0];
    // And how to go on when the disk cannot give more.
    EXPECT_TRUE(refused.failures[0].ends_with(
        " is free. Free some space and try again, or delete the game data extracted earlier and "
        "extract again (that extraction is then gone, even if this one fails): " +
        layout.GAME_DATA_DIR.string()))
        << refused.failures[0];
    EXPECT_EQ(test_support::tree_contents(layout.DATA_DIR), before);
    EXPECT_TRUE(_game_data_present(layout));
}

#if !defined(__SANITIZE_ADDRESS__)
// Address space limits and the sanitizers' shadow memory do not mix.
TEST_F(JobFixture, RunningOutOfMemoryReadsAsASentence) {
    // The job runs in a fresh copy of this program, whose heap holds no memory to spare.
    // The package comes from the parent: building it here would leave freed heap for the job.
    if (const char* given = std::getenv("JOB_TEST_MEMORY_LIMITED")) {
        ::mallopt(M_MMAP_THRESHOLD, 128 << 10);  // large blocks come from the system
        package = given;
        xex_digest = std::getenv("JOB_TEST_DIGEST");
        std::ifstream statm("/proc/self/statm");
        std::uint64_t pages = 0;
        statm >> pages;
        // A little headroom, far less than the extraction's buffer takes.
        const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (256 << 10);
        const rlimit rl{limit, limit};
        ::setrlimit(RLIMIT_AS, &rl);
        Recorder r;
        run_extraction_job(package.string(), layout, xex_digest, r);
        const std::string text =
            "result: " + (r.failures.empty() ? r.statuses.back() : r.failures[0]) + "\n";
        static_cast<void>(::write(1, text.data(), text.size()));
        std::_Exit(0);
    }
    write_sample();
    const std::string command = "JOB_TEST_MEMORY_LIMITED='" + package.string() +
                                "' JOB_TEST_DIGEST=" + xex_digest + " '" +
                                fs::read_symlink("/proc/self/exe").string() +
                                "' --gtest_filter=JobFixture.RunningOutOfMemoryReadsAsASentence";
    std::FILE* child = ::popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, child)) > 0;)
        output.append(buffer, n);
    ::pclose(child);
    EXPECT_NE(output.find("result: There is not enough free memory to extract this package. Close "
                          "other programs and try again.\n"),
              std::string::npos)
        << output;
}
#endif

}  // namespace
}  // namespace launcher
