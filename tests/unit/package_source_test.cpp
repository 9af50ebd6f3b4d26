/*
 * Tests the search for the game package in images written by write_fatx, the status line chosen
 * for a selection, and the extraction job. Each test computes the expected digest by hashing the
 * sample executable with _hash_file. It then places packages at profile paths in an image and
 * checks either the file name open_game_package returns or the text of the exception it throws.
 * The last test extracts once through a Sink. It then truncates the image and checks that a second
 * run fails and leaves the first run's result in place.
 */
#include "launcher/core/package_source.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "launcher/core/game.h"
#include "launcher/core/internal/job.h"
#include "launcher/core/job.h"
#include "support/fatx_builder.h"
#include "support/file_io.h"
#include "support/stfs_builder.h"
#include "support/temp_dir.h"

namespace {

using test_support::FatxLayout;
using test_support::FatxMedium;

// Records status and failure texts in call order; progress values are dropped.
struct Sink : launcher::JobSink {
    std::vector<std::string> statuses, failures;
    void status(const std::string& t) override { statuses.push_back(t); }
    void progress(double) override {}
    void failure(const std::string& t) override { failures.push_back(t); }
};

// The digest the tests pass as the exact version to match; a package whose default.xex hashes
// otherwise gets the "doesn't match" refusal.
std::string sample_digest(const std::filesystem::path& folder) {
    const auto path = folder / "xex";
    test_support::write_file(path, test_support::sample_xex_bytes());
    return launcher::_hash_file(path);
}

// A package holding one small save.dat and no default.xex. The expected texts show that type 1 is
// described as a saved game, type 2 as an add-on, and 0x000D0000 as an arcade game that holds no
// default.xex.
std::vector<std::uint8_t> other_kind(std::uint32_t type, const std::string& name) {
    test_support::PackageRecipe recipe;
    recipe.content_type = type;
    recipe.display_name = name;
    recipe.files.push_back({.name = "save.dat", .bytes = {1, 2, 3}});
    return test_support::build_package(recipe);
}

std::vector<std::uint8_t> other_revision() {
    auto recipe = test_support::sample_package_recipe();
    // Flipping one bit of byte 100 of default.xex changes its hash, so the package reads as
    // another revision of the same game.
    recipe.files.at(0).bytes.at(100) ^= 1;  // default.xex comes first
    return test_support::build_package(recipe);
}

// Both paths sit under the same profile folder; only GAME_AT's last component is expected back as
// file_name.
const std::string GAME_AT = "Content/E000000000000001/584109C2/000D0000/5A8B1C2D3E4F";
const std::string SAVE_AT = "Content/E000000000000001/4D5307E6/00000001/SAVE0001";

TEST(GamePackage, IsFoundByWhatItHoldsOrRefusedSayingWhy) {
    test_support::ScopedTempDir tmp;
    const std::string digest = sample_digest(tmp.path());
    const auto game = test_support::build_package(test_support::sample_package_recipe());
    struct Case {
        const char* name;
        std::vector<test_support::FatxFile> files;
        std::string expected;  // the file name found, or the start of the refusal
    };
    // A copy of the game under a second profile still gives the same name. A non-matching revision
    // beside the game is passed over; alone, it draws the revision refusal. Packages that are not
    // the game are listed with their kind and profile folder.
    const std::vector<Case> cases = {
        {"two profiles' copies and a save",
         {{GAME_AT, game},
          {"Content/E000000000000002/584109C2/000D0000/5A8B1C2D3E4F", game},
          {SAVE_AT, other_kind(1, "Saved game")}},
         "5A8B1C2D3E4F"},
        {"another revision beside the game",
         {{"Content/E000000000000001/584109C2/000D0000/0000OLD", other_revision()},
          {GAME_AT, game}},
         "5A8B1C2D3E4F"},
        {"only another revision",
         {{GAME_AT, other_revision()}, {SAVE_AT, other_kind(1, "Saved game")}},
         "This package's default.xex doesn't match the exact XBLA version"},
        {"saves only",
         {{SAVE_AT, other_kind(1, "Saved game")}},
         "None of the packages found on your console's USB stick is the game:\n"
         "\u2022 \u201CSaved game\u201D (a saved game, in the profile folder E000000000000001): "
         "not an arcade game\nCopy the game itself from the console: "},
        {"another arcade game and an add-on",
         {{GAME_AT, other_kind(0x000D0000, "Another Game")},
          {SAVE_AT, other_kind(2, "Extra levels")}},
         "None of the packages found on your console's USB stick is the game:\n"
         "\u2022 \u201CExtra levels\u201D (an add-on, in the profile folder E000000000000001): "
         "not an arcade game\n"
         "\u2022 \u201CAnother Game\u201D (an arcade game, in the profile folder "
         "E000000000000001): "
         "it holds no default.xex\n"},
        {"nothing on it",
         {{"name.txt", {'x'}}},
         "No package was found on your console's USB stick."},
    };
    // Each case gets an image of its own, so one row's packages never reach another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ScopedTempDir dir;
        FatxLayout layout{.medium = FatxMedium::stick};
        layout.files = c.files;
        const auto image = test_support::write_fatx(dir.path(), layout);
        std::string got;
        try {
            // Errors become the compared text, so a found name and a refusal are both checked by
            // prefix.
            got = launcher::open_game_package(image.source / "Data0000", digest).file_name;
        } catch (const std::exception& error) {
            got = error.what();
        }
        // A prefix match, because refusals go on with advice that the table does not pin.
        EXPECT_TRUE(got.starts_with(c.expected)) << got;
    }
}

TEST(GamePackage, TheStatusLineNamesWhatWasFoundAndWhere) {
    test_support::ScopedTempDir dir;
    FatxLayout layout{.medium = FatxMedium::stick};
    layout.files = {{GAME_AT, test_support::build_package(test_support::sample_package_recipe())},
                    {SAVE_AT, other_kind(1, "Saved game")}};
    const auto image = test_support::write_fatx(dir.path(), layout);
    // Given a folder holding a stick image, the text names the found package's display name; a
    // plain 10-byte file of zeros gets the generic text.
    EXPECT_EQ(
        launcher::selected_text(dir.path()),
        "Found \u201CSample Arcade Game\u201D on your console's USB stick. Click \u201CExtract "
        "Game Data\u201D once before playing.");
    test_support::write_file(dir.path() / "plain.bin", std::vector<std::uint8_t>(10, 0));
    EXPECT_EQ(launcher::selected_text(dir.path() / "plain.bin"),
              "Package selected. Click \u201CExtract Game Data\u201D once before playing.");
}

TEST(GamePackage, TheJobExtractsFromAStickAndADamagedOneChangesNothing) {
    test_support::ScopedTempDir tmp;
    const std::string digest = sample_digest(tmp.path());
    const auto layout = launcher::make_layout({tmp.path() / "app", tmp.path() / "app"});
    // A fragmented image, so the extraction is exercised on a package whose data does not lie in
    // one contiguous run.
    FatxLayout stick{.medium = FatxMedium::stick, .fragmented = true};
    stick.files = {{GAME_AT, test_support::build_package(test_support::sample_package_recipe())}};
    const auto image = test_support::write_fatx(tmp.path() / "stick", stick);
    Sink sink;
    launcher::run_extraction_job((image.source / "Data0000").string(), layout, digest, sink);
    // front() is evaluated only when the assertion fails, so an empty failures list is never
    // indexed.
    ASSERT_TRUE(sink.failures.empty()) << sink.failures.front();
    EXPECT_TRUE(launcher::_game_data_present(layout));
    std::vector<std::uint8_t> bytes;
    // The test treats a false result from read_file as a successful read.
    ASSERT_FALSE(test_support::read_file(layout.EXTRACT_MARKER, bytes));
    const std::string marker(bytes.begin(), bytes.end());
    // The marker records how many files came out and from which package.
    EXPECT_NE(marker.find(" files extracted from 5A8B1C2D3E4F"), std::string::npos) << marker;

    // Cut short inside the package: refused before anything is written, the earlier tree ready.
    std::filesystem::resize_file(
        image.pieces.back(),
        image.cluster_offset(image.clusters.at(GAME_AT).front()) - image.cluster_offset(1) + 4096);
    Sink cut;
    launcher::run_extraction_job((image.source / "Data0000").string(), layout, digest, cut);
    // Exactly one failure, reported before anything is written.
    ASSERT_EQ(cut.failures.size(), 1u);
    EXPECT_NE(cut.failures[0].find("incomplete: its file \u201CData0002\u201D is missing or cut "
                                   "short, where the package \u201C" +
                                   GAME_AT),
              std::string::npos)
        << cut.failures[0];
    // The first extraction still counts as present, and no staging folder is left behind.
    EXPECT_TRUE(launcher::_game_data_present(layout));
    EXPECT_FALSE(std::filesystem::exists(launcher::staging_folder(layout)));
}

}  // namespace
