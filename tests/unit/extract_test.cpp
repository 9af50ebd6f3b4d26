/*
 * Tests the package extraction by building packages from a PackageRecipe, extracting them into
 * temporary folders, and checking the files written, the list of names returned, the recorded
 * progress calls and the exact error text thrown. The helpers at the top turn text into bytes,
 * build and open a package named "test.pkg", read a written file back and record each progress
 * call. Most tests pass GAME, which asks for second copies of the launcher's required files in
 * RAWFiles, so they check that folder too. Cases that need a small tmpfs or an XFS image mount
 * one, and end as skipped when the run lacks root.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "files/files.h"
#include "launcher/core/game_files.h"
#include "stfs_extract/internal/package_reader.h"
#include "stfs_extract/stfs_package.h"
#include "support/file_io.h"
#include "support/stfs_builder.h"
#include "support/temp_dir.h"
#include "support/write_limits.h"

// Last: it defines a BLOCK_SIZE macro.
#include <sys/mount.h>

namespace {

using stfs_extract::StfsError;
using stfs_extract::StfsPackage;
using test_support::PackageFile;
using test_support::PackageRecipe;

using Call = std::tuple<std::size_t, std::size_t, std::string>;

// What the launcher asks for: the game's files copied again into RAWFiles.
const stfs_extract::SecondCopies COPIES = launcher::game_second_copies();
// Flat extraction (no tree) with the launcher's second copies, used wherever a test wants the
// launcher's own behaviour.
const stfs_extract::ExtractOptions GAME{.second_copies = COPIES};

// One byte per character, with no terminator: "lex" becomes {'l', 'e', 'x'}.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Only name and bytes are set; every other recipe field keeps its default. The tests below expect
// an entry with no bytes to write nothing.
PackageFile file(std::string name, std::vector<std::uint8_t> bytes) {
    return {.name = std::move(name), .bytes = std::move(bytes)};
}

// Each package opened here is named "test.pkg", which is why refusal messages are expected to end
// with that name.
StfsPackage open(const PackageRecipe& recipe) {
    return StfsPackage("test.pkg", test_support::build_package(recipe));
}

// A failed read records a test failure naming the path but does not abort, so the caller's
// comparison then fails as well instead of the test stopping.
std::vector<std::uint8_t> contents(const std::filesystem::path& path) {
    std::vector<std::uint8_t> bytes;
    EXPECT_FALSE(test_support::read_file(path, bytes)) << path;
    return bytes;
}

// The callback captures this, so a Recorder must outlive every extraction that uses its callback.
struct Recorder {
    std::vector<Call> calls;
    stfs_extract::ProgressCallback callback() {
        return [this](std::size_t done, std::size_t total, const std::string& name) {
            calls.emplace_back(done, total, name);
        };
    }
};

// Matching is exact: every listed name passes, while a case variant, a trailing space, a game file
// that is not listed and the empty string all fail.
TEST(RequiredFiles, ExactAndCaseSensitive) {
    for (const auto name : launcher::RAWFILES_NAMES) EXPECT_TRUE(launcher::is_required_file(name));
    EXPECT_FALSE(launcher::is_required_file("MainFont.ttf"));
    EXPECT_FALSE(launcher::is_required_file("mainfont.ttf "));
    EXPECT_FALSE(launcher::is_required_file("default.xex"));
    EXPECT_FALSE(launcher::is_required_file(""));
}

// With only empty entries, RAWFiles is still created along with the missing parent "deep", nothing
// is written into it, and progress gets the single final call with total 0.
TEST(StfsExtract, OnlyFolderPlaceholders) {
    const test_support::ScopedTempDir dir;
    PackageRecipe recipe;
    recipe.files = {file("media", {}), file("art", {})};
    Recorder recorder;
    const auto out = dir.path() / "deep" / "game_data";
    EXPECT_TRUE(open(recipe).extract_all(out, recorder.callback(), GAME).empty());
    EXPECT_TRUE(std::filesystem::is_directory(out / "RAWFiles"));
    EXPECT_EQ(recorder.calls, (std::vector<Call>{{0, 0, "done"}}));
    EXPECT_TRUE(std::filesystem::is_empty(out / "RAWFiles"));
}

// Runs once as a read-only "LIVE" package and once as a writable "CON " one. Progress is reported
// before each file, where done counts files already finished and total counts only entries with
// bytes, so the empty "media" entry is not counted.
TEST(StfsExtract, ThreeFilesAndTheirCallbacks) {
    for (const bool read_only : {true, false}) {
        const test_support::ScopedTempDir dir;
        // 200 blocks of 4096 bytes plus 3 more, so the last block is only partly used.
        const auto xex = test_support::pseudo_random_bytes(200 * 4096 + 3, 1);  // crosses 170
        PackageRecipe recipe;
        recipe.magic = read_only ? "LIVE" : "CON ";
        recipe.read_only = read_only;
        recipe.files = {file("default.xex", xex), file("media", {}),
                        file("lextab.dat", bytes_of("lex")), file("notes.txt", bytes_of("n"))};
        Recorder recorder;
        const auto written = open(recipe).extract_all(dir.path(), recorder.callback(), GAME);
        EXPECT_EQ(written, (std::vector<std::string>{"default.xex", "lextab.dat", "notes.txt"}));
        EXPECT_EQ(
            recorder.calls,
            (std::vector<Call>{
                {0, 3, "default.xex"}, {1, 3, "lextab.dat"}, {2, 3, "notes.txt"}, {3, 3, "done"}}));
        EXPECT_EQ(contents(dir.path() / "default.xex"), xex);
        EXPECT_EQ(contents(dir.path() / "lextab.dat"), bytes_of("lex"));
        // Of the three files, only lextab.dat is a required name, so it alone gets a second copy
        // in RAWFiles.
        EXPECT_EQ(contents(dir.path() / "RAWFiles" / "lextab.dat"), bytes_of("lex"));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "RAWFiles" / "default.xex"));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "RAWFiles" / "notes.txt"));
        // In flat mode, the empty "media" entry does not become a folder.
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "media"));
    }
}

TEST(StfsExtract, WorksWithoutCallback) {
    const test_support::ScopedTempDir dir;
    PackageRecipe recipe;
    recipe.files = {file("a.bin", bytes_of("a"))};
    // An empty callback must be accepted and not called.
    EXPECT_EQ(open(recipe).extract_all(dir.path(), {}, GAME), std::vector<std::string>{"a.bin"});
}

// Both duplicates appear in the returned list and in the total of 2. The shorter "second" must
// fully replace "first, longer", leaving no stale tail, in both the file and its RAWFiles copy.
TEST(StfsExtract, SameNameTwiceLaterBytesWin) {
    const test_support::ScopedTempDir dir;
    PackageRecipe recipe;
    recipe.files = {file("corepak.tbl", bytes_of("first, longer")),
                    file("corepak.tbl", bytes_of("second"))};
    Recorder recorder;
    EXPECT_EQ(open(recipe).extract_all(dir.path(), recorder.callback(), GAME),
              (std::vector<std::string>{"corepak.tbl", "corepak.tbl"}));
    EXPECT_EQ(recorder.calls.back(), Call(2, 2, "done"));
    EXPECT_EQ(contents(dir.path() / "corepak.tbl"), bytes_of("second"));
    EXPECT_EQ(contents(dir.path() / "RAWFiles" / "corepak.tbl"), bytes_of("second"));
}

// Each required file holds its own name as bytes, so any mix-up between names shows up in the
// contents.
TEST(StfsExtract, RequiredFilesCopiedExactlyByName) {
    const test_support::ScopedTempDir dir;
    // Two required names only in another case: files like any other, never second copies.
    const std::vector<std::string> other_case = {"MainFont.ttf", "PANELONE.PTC"};
    PackageRecipe recipe;
    std::vector<std::string> copied;
    for (const auto name : launcher::RAWFILES_NAMES) {
        // These two are left out so that their case variants below do not form a case-only pair,
        // which extraction refuses.
        if (name == "mainfont.ttf" || name == "PanelOne.ptc") continue;
        copied.emplace_back(name);
        recipe.files.push_back(file(std::string(name), bytes_of(name)));
    }
    for (const auto& name : other_case) recipe.files.push_back(file(name, bytes_of("other case")));
    open(recipe).extract_all(dir.path(), {}, GAME);
    for (const auto& name : copied) {
        EXPECT_EQ(contents(dir.path() / name), bytes_of(name));
        EXPECT_EQ(contents(dir.path() / "RAWFiles" / name), bytes_of(name));
    }
    for (const auto& name : other_case)
        EXPECT_EQ(contents(dir.path() / name), bytes_of("other case"));
    // Counting the RAWFiles entries proves that nothing beyond the exact required names was copied
    // there, in particular neither case variant.
    std::size_t raw_count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(dir.path() / "RAWFiles"))
        ++raw_count;
    EXPECT_EQ(raw_count, copied.size());
}

TEST(StfsExtract, KeepsEarlierFilesAndOverwritesSameNames) {
    const test_support::ScopedTempDir dir;
    // This passes when the folder was just created or already existed as a directory.
    ASSERT_FALSE(std::filesystem::create_directories(dir.path() / "RAWFiles") == false &&
                 !std::filesystem::is_directory(dir.path() / "RAWFiles"));
    ASSERT_FALSE(test_support::write_file(dir.path() / "old.bin", std::string_view("old")));
    ASSERT_FALSE(test_support::write_file(dir.path() / "a.bin",
                                          std::string_view("a much longer old content")));
    PackageRecipe recipe;
    recipe.files = {file("a.bin", bytes_of("new"))};
    open(recipe).extract_all(dir.path(), {}, GAME);
    // A file that is not in the package survives extraction. A longer old file under a package
    // name is replaced whole, not overwritten in place.
    EXPECT_EQ(contents(dir.path() / "old.bin"), bytes_of("old"));
    EXPECT_EQ(contents(dir.path() / "a.bin"), bytes_of("new"));
}

// Names no folder can hold stop the extraction before anything is written, flat or as a tree.
TEST(StfsExtract, NamesNoFolderCanHoldAreRefusedBeforeAnythingIsWritten) {
    // Each case lists a refused name or pair after "first.bin", so a refusal that came after
    // writing had begun would leave the output folder behind.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"first.bin", ".", "after.bin"}, "its listing names a file \u201c.\u201d"},
        {{"first.bin", "..", "after.bin"}, "its listing names a file \u201c..\u201d"},
        {{"MAINFONT.TTF", "default.xex", "mainfont.ttf"},
         "its listing names the files \u201cMAINFONT.TTF\u201d and \u201cmainfont.ttf\u201d"},
    };
    for (const auto& [names, refused] : cases) {
        // Each case is tried both flat and as a tree.
        for (const bool tree : {false, true}) {
            SCOPED_TRACE(names[1] + (tree ? " as a tree" : ""));
            const test_support::ScopedTempDir dir;
            const auto out = dir.path() / "game_data";
            PackageRecipe recipe;
            for (const auto& name : names) recipe.files.push_back(file(name, bytes_of("x")));
            Recorder recorder;
            std::string message;
            try {
                open(recipe).extract_all(out, recorder.callback(),
                                         {.tree = tree, .second_copies = COPIES});
            } catch (const StfsError& error) {
                message = error.what();
            }
            // An rfind starting at position 0 that returns 0 is a starts-with check on the
            // message.
            EXPECT_EQ(message.rfind("This package cannot be extracted: " + refused, 0), 0u)
                << message;
            EXPECT_TRUE(message.ends_with(" extract it once more: test.pkg")) << message;
            EXPECT_FALSE(std::filesystem::exists(out));
            // No progress call at all means the refusal came before the first file.
            EXPECT_TRUE(recorder.calls.empty());
        }
    }
}

// "blocker" is a regular file, so creating a folder beneath it must fail with the exact "Not a
// directory" text.
TEST(StfsExtract, FolderThatCannotBeCreated) {
    const test_support::ScopedTempDir dir;
    const auto blocker = dir.path() / "file";
    ASSERT_FALSE(test_support::write_file(blocker, std::string_view("x")));
    PackageRecipe recipe;
    recipe.files = {file("a.bin", bytes_of("a"))};
    const StfsPackage package = open(recipe);
    const auto try_extract = [&](const std::filesystem::path& out) {
        try {
            package.extract_all(out, {}, GAME);
        } catch (const StfsError& error) {
            return std::string(error.what());
        }
        return std::string();
    };
    EXPECT_EQ(try_extract(blocker / "game_data"),
              "Not a directory: " + files::path_to_utf8(blocker / "game_data"));
    ASSERT_FALSE(test_support::write_file(dir.path() / "RAWFiles", std::string_view("x")));
    // A file where "RAWFiles" should be: the wording of that error varies between libraries.
    const std::string message = try_extract(dir.path());
    const std::string suffix = ": " + files::path_to_utf8(dir.path() / "RAWFiles");
    // The message must be longer than the suffix, so that some wording comes before the path.
    EXPECT_GT(message.size(), suffix.size()) << message;
    EXPECT_TRUE(message.ends_with(suffix)) << message;
}

TEST(StfsExtract, SamplePackageExtractsWhole) {
    for (const bool console : {false, true}) {
        const test_support::ScopedTempDir dir;
        // Both forms of the sample package, with console false and true, are checked.
        const auto recipe = test_support::sample_package_recipe({.console = console});
        const auto written = open(recipe).extract_all(dir.path() / "game_data", {}, GAME);
        // The expected list is every entry with bytes, in recipe order; empty entries are left out
        // exactly as the extraction leaves them out.
        std::vector<std::string> expected;
        for (const auto& f : recipe.files) {
            if (f.bytes.empty()) continue;
            expected.push_back(f.name);
            EXPECT_EQ(contents(dir.path() / "game_data" / f.name), f.bytes) << f.name;
        }
        EXPECT_EQ(written, expected);
        EXPECT_EQ(contents(dir.path() / "game_data" / "default.xex"),
                  test_support::sample_xex_bytes());
    }
}

// Returns the thrown StfsError's text, or "" when extraction succeeds. By default it reports no
// progress and uses GAME.
std::string error_of_extracting(const StfsPackage& package, const std::filesystem::path& out,
                                const stfs_extract::ProgressCallback& progress = {},
                                const stfs_extract::ExtractOptions& options = GAME) {
    try {
        package.extract_all(out, progress, options);
    } catch (const StfsError& error) {
        return error.what();
    }
    return "";
}

// Only ".extracted_ok" is listed as skipped, yet ".Extracted_OK" is not written and not counted
// either (total 1), so the skip ignores case.
TEST(StfsExtract, SkippedNamesAreNeitherWrittenNorCounted) {
    PackageRecipe recipe;
    recipe.files = {file(".extracted_ok", bytes_of("forged")), file("a.bin", bytes_of("a")),
                    file(".Extracted_OK", bytes_of("forged too"))};
    const StfsPackage package = open(recipe);
    {
        const test_support::ScopedTempDir dir;
        Recorder recorder;
        std::vector<bool> planted;  // whether a marker-named file stood at each call
        const auto written = package.extract_all(
            dir.path(),
            [&](std::size_t done, std::size_t total, const std::string& name) {
                recorder.calls.emplace_back(done, total, name);
                // This is checked at every call, including "done", so the marker name must never
                // appear in the folder at any point during extraction.
                planted.push_back(std::filesystem::exists(dir.path() / ".extracted_ok"));
            },
            {.skipped_names = {".extracted_ok"}, .second_copies = COPIES});
        EXPECT_EQ(written, std::vector<std::string>{"a.bin"});
        EXPECT_EQ(recorder.calls, (std::vector<Call>{{0, 1, "a.bin"}, {1, 1, "done"}}));
        EXPECT_EQ(planted, (std::vector<bool>{false, false}));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / ".extracted_ok"));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / ".Extracted_OK"));
    }
    // Without the option (stfs-extract) such an entry is a file like any other, and two of
    // them that differ only in case are refused as any such pair is.
    const test_support::ScopedTempDir dir;
    // ".extracted_ok" and ".Extracted_OK" differ only in case, so without the skip option the
    // whole package is refused.
    EXPECT_THROW(package.extract_all(dir.path(), {}, GAME), StfsError);
    // Dropping ".Extracted_OK" removes the case-only pair, so both remaining entries are written.
    recipe.files.pop_back();
    EXPECT_EQ(open(recipe).extract_all(dir.path(), {}, GAME).size(), 2u);
    EXPECT_EQ(contents(dir.path() / ".extracted_ok"), bytes_of("forged"));
}

TEST(StfsExtract, ReplacesLinksInsteadOfWritingThroughThem) {
    const test_support::ScopedTempDir dir;
    const auto outside = dir.path() / "outside";
    std::filesystem::create_directories(outside / "folder");
    ASSERT_FALSE(test_support::write_file(outside / "victim", std::string_view("keep me")));
    const auto out = dir.path() / "game_data";
    std::filesystem::create_directories(out);
    // Links placed where a package file and RAWFiles will go, both pointing outside the output
    // folder.
    std::filesystem::create_symlink(outside / "victim", out / "a.bin");
    std::filesystem::create_symlink(outside / "victim", out / "dangling_or_not.bin");
    std::filesystem::create_symlink(outside / "folder", out / "RAWFiles");
    PackageRecipe recipe;
    recipe.files = {file("a.bin", bytes_of("new")), file("lextab.dat", bytes_of("lex"))};
    open(recipe).extract_all(out, {}, GAME);
    // The link targets are untouched, and the links themselves are replaced by a real file and a
    // real folder.
    EXPECT_EQ(contents(outside / "victim"), bytes_of("keep me"));
    EXPECT_TRUE(std::filesystem::is_empty(outside / "folder"));
    EXPECT_FALSE(std::filesystem::is_symlink(out / "a.bin"));
    EXPECT_EQ(contents(out / "a.bin"), bytes_of("new"));
    EXPECT_FALSE(std::filesystem::is_symlink(out / "RAWFiles"));
    EXPECT_EQ(contents(out / "RAWFiles" / "lextab.dat"), bytes_of("lex"));
}

// Here the output folder itself is a link: it stays a link, and the files land in its target.
TEST(StfsExtract, GameDataThatIsALinkKeepsWorking) {
    const test_support::ScopedTempDir dir;
    const auto moved = dir.path() / "other disk" / "game_data";
    std::filesystem::create_directories(moved);
    std::filesystem::create_symlink(moved, dir.path() / "game_data");
    PackageRecipe recipe;
    recipe.files = {file("lextab.dat", bytes_of("lex"))};
    open(recipe).extract_all(dir.path() / "game_data", {}, GAME);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "game_data"));
    EXPECT_EQ(contents(moved / "lextab.dat"), bytes_of("lex"));
    EXPECT_EQ(contents(moved / "RAWFiles" / "lextab.dat"), bytes_of("lex"));
}

TEST(StfsExtract, RefusesOutputThatCannotFitAndWritesNothing) {
    // Thousand entries over the same blocks of a sparse 4 GiB file declare 4 TiB of output.
    const test_support::ScopedTempDir dir;
    PackageRecipe recipe;
    // All 1000 entries share the same blocks from block 20 and each declares 0xFFFFF000 bytes.
    // That is about 4,294,963,200 × 1000, roughly 3.9 TiB in total, far more than any free space.
    for (int i = 0; i < 1000; ++i) {
        recipe.files.push_back(
            {.name = "copy" + std::to_string(i), .start_block = 20, .declared_size = 0xFFFFF000});
    }
    const auto path = dir.path() / "amplifier.pkg";
    ASSERT_FALSE(test_support::write_file(path, test_support::build_package(recipe)));
    // The sparse resize makes the declared blocks exist in the file without using disk space.
    std::filesystem::resize_file(path, 0xFFFFFFFF);
    const auto out = dir.path() / "game_data";
    const std::string message = error_of_extracting(StfsPackage(path), out);
    EXPECT_TRUE(message.starts_with("Not enough disk space to extract this package: it needs "))
        << message;
    EXPECT_NE(message.find(" TiB but only "), std::string::npos) << message;
    EXPECT_TRUE(
        message.ends_with(" is free. Free some space and try again: " + files::path_to_utf8(out)))
        << message;
    // The free-space refusal comes before the output folder is created.
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(StfsExtract, ReextractionCountsTheSpaceItReplaces) {
    const test_support::ScopedTempDir dir;
    // A 1 MiB tmpfs, mounted only when running as root.
    const test_support::SmallFileSystem small(dir.path() / "small", 1 << 20);
    if (!small.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    const auto out = dir.path() / "small" / "game_data";
    PackageRecipe recipe;
    // 2 x 300 KiB fit in 1 MiB once; a second extraction fits only by replacing the first.
    recipe.files = {file("lextab.dat", test_support::pseudo_random_bytes(300 << 10, 1))};
    const StfsPackage package = open(recipe);
    // lextab.dat is a required file, so each extraction writes 300 KiB twice, 600 KiB in total.
    // The second run passes only if the space of the files it replaces counts as available.
    EXPECT_EQ(error_of_extracting(package, out), "");
    EXPECT_EQ(error_of_extracting(package, out), "");
    EXPECT_EQ(contents(out / "RAWFiles" / "lextab.dat"), recipe.files[0].bytes);

    // assets.cmp adds 300 KiB, which must be refused with the need stated, leaving assets.cmp
    // unwritten.
    recipe.files.push_back(file("assets.cmp", test_support::pseudo_random_bytes(300 << 10, 2)));
    const std::string message = error_of_extracting(open(recipe), out);
    EXPECT_TRUE(
        message.starts_with("Not enough disk space to extract this package: it needs "
                            "600.0 KiB but only "))
        << message;
    EXPECT_FALSE(std::filesystem::exists(out / "assets.cmp"));
}

// The last bytes of a file stay in the output's buffer until its final flush: a failure there
// (a full disk, a file-size limit) must end the extraction as any other failed write does,
// flushed output or not.
TEST(StfsExtract, AFailedWriteAtAFilesTailEndsTheExtraction) {
    // 2 MiB is block-aligned and equals the file-size limit set below. The first 2 MiB of big.bin
    // fit the limit, and the extra 1234 bytes fail only when the buffered tail is flushed.
    constexpr std::size_t WHOLE = 2 << 20;  // block-aligned: written at once, the tail buffered
    PackageRecipe recipe;
    recipe.files = {file("small.bin", bytes_of("small")),
                    file("big.bin", test_support::pseudo_random_bytes(WHOLE + 1234, 3)),
                    file("after.bin", bytes_of("never written"))};
    const StfsPackage package = open(recipe);
    bool full_disk_checked = false;
    for (const bool durable : {false, true}) {
        SCOPED_TRACE(durable ? "durable" : "buffered");
        const test_support::ScopedTempDir dir;
        const auto out = dir.path() / "game_data";
        std::string message;
        {
            // The limit applies only inside this scope, so the checks that follow run without it.
            const test_support::FileSizeLimit limit(WHOLE);
            message = error_of_extracting(package, out, {}, {.durable = durable});
        }
        EXPECT_EQ(message, "File too large: " + files::path_to_utf8(out / "big.bin"));
        // The failure stops everything: after.bin, which comes after big.bin, is never created.
        EXPECT_FALSE(std::filesystem::exists(out / "after.bin"));

        // A 4 MiB tmpfs, large enough to pass the free-space check before any file is written.
        const test_support::SmallFileSystem small(dir.path() / "small", 4 << 20);
        if (!small.mounted()) continue;  // needs root to mount a small tmpfs
        full_disk_checked = true;
        const auto full = dir.path() / "small" / "game_data";
        // Once the check of free space has passed, the disk fills up to the big file's tail.
        const auto fill_before_big = [&](std::size_t, std::size_t, const std::string& name) {
            // This runs at the progress call just before big.bin, so 2 MiB of filler leave room
            // for its aligned part but not its tail.
            if (name == "big.bin") small.fill(dir.path() / "small" / "other", WHOLE);
        };
        EXPECT_EQ(error_of_extracting(package, full, fill_before_big, {.durable = durable}),
                  "No space left on device: " + files::path_to_utf8(full / "big.bin"));
    }
    // The file-size cases ran; the full disk's could not: that is a skip, not a pass.
    if (!full_disk_checked)
        GTEST_SKIP() << "the full disk's case needs root to mount a small tmpfs";
}

// An XFS image with reflink, mounted for as long as the object lives: where extraction clones.
// Needs root and mkfs.xfs (skipped otherwise).
class SharedExtentsFileSystem {
  public:
    // Without root, mounted_ stays false. The shell chain stops at its first failing step, so
    // mounted_ is true only when the image is created, formatted with reflink and mounted.
    explicit SharedExtentsFileSystem(const std::filesystem::path& work) : path_(work / "xfs") {
        if (::geteuid() != 0) return;
        const auto image = work / "xfs.img";
        std::filesystem::create_directories(path_);
        const std::string command = "truncate -s 320M '" + image.string() +
                                    "' && mkfs.xfs -q -m reflink=1 '" + image.string() +
                                    "' 2>/dev/null && mount -o loop '" + image.string() + "' '" +
                                    path_.string() + "' 2>/dev/null";
        mounted_ = std::system(command.c_str()) == 0;
    }
    ~SharedExtentsFileSystem() {
        // A lazy detach unmounts even while files are still open. The object is declared after the
        // ScopedTempDir, so it is destroyed, and the image unmounted, before the folder is
        // removed.
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    bool mounted_ = false;
};

// Folders to extract from and into: a temporary folder, and the XFS image where it can be made.
// A test whose XFS case could not run ends as skipped, so that a run without root says so.
constexpr const char* NO_XFS = "the cloning case on an XFS image needs root and xfsprogs";
// The plain temporary folder is always included; the XFS mount point is added only when the mount
// succeeded.
std::vector<std::filesystem::path> extraction_places(const test_support::ScopedTempDir& dir,
                                                     const SharedExtentsFileSystem& xfs) {
    std::vector<std::filesystem::path> places = {dir.path() / "here"};
    if (xfs.mounted()) places.push_back(xfs.path());
    return places;
}

TEST(StfsExtract, FollowsLinksWhereCopiedAndWhereCloned) {
    const test_support::ScopedTempDir dir;
    const SharedExtentsFileSystem xfs(dir.path());
    // 400 full blocks plus a 77-byte tail make 401 blocks, matching the 400 blocks listed from 600
    // to 999 plus block 20.
    const auto big = test_support::pseudo_random_bytes(400 * 4096 + 77, 11);
    const auto lex = test_support::pseudo_random_bytes(6 * 4096, 12);
    std::vector<std::uint32_t> big_blocks;
    for (std::uint32_t b = 600; b < 1000; ++b) big_blocks.push_back(b);  // runs across tables
    big_blocks.push_back(20);  // and the last block far back
    PackageRecipe recipe;
    recipe.read_only = false;
    recipe.live_copy = test_support::LiveCopy::alternating;
    recipe.files = {{.name = "big.bin", .bytes = big, .blocks = big_blocks},
                    {.name = "lextab.dat", .bytes = lex, .blocks = {30, 31, 32, 40, 41, 33}}};
    for (const auto& place : extraction_places(dir, xfs)) {
        SCOPED_TRACE(place);
        std::filesystem::create_directories(place);
        const auto path = place / "fragmented.pkg";
        ASSERT_FALSE(test_support::write_file(path, test_support::build_package(recipe)));
        // The package is written beside the output, so on XFS the extraction can clone extents
        // from it instead of copying; in both places the contents must match.
        StfsPackage(path).extract_all(place / "out", {}, GAME);
        EXPECT_EQ(contents(place / "out" / "big.bin"), big);
        EXPECT_EQ(contents(place / "out" / "lextab.dat"), lex);
        EXPECT_EQ(contents(place / "out" / "RAWFiles" / "lextab.dat"), lex);
    }
    if (!xfs.mounted()) GTEST_SKIP() << NO_XFS;
}

TEST(StfsExtract, DamagedFileStopsAndLeavesNothingUnderItsName) {
    const test_support::ScopedTempDir dir;
    const SharedExtentsFileSystem xfs(dir.path());
    // Large enough that bytes before the damage are written first.
    const auto lex = test_support::pseudo_random_bytes(3 << 20, 13);
    PackageRecipe recipe;
    recipe.files = {file("first.bin", bytes_of("first")), file("lextab.dat", lex),
                    file("after.bin", bytes_of("after"))};
    auto bytes = test_support::build_package(recipe);
    // Opened from the bytes before any are changed, only to find lextab.dat's start block and
    // block offsets.
    const StfsPackage intact("intact", bytes);
    const std::uint32_t lex_start = intact.list_files()[1].start_block;
    // Block 640 of the file begins 640 × 4096 bytes in, which is 2.5 MiB, so a large part of the
    // file is written before the flipped bit is read.
    bytes[stfs_extract::reader_of(intact)._block_offset(lex_start + 640) + 5] ^= 1;  // at 2.5 MiB
    for (const auto& place : extraction_places(dir, xfs)) {
        SCOPED_TRACE(place);
        const auto out = place / "game_data";
        // Old files under the damaged file's name and the later file's name show what the failure
        // removes and what it leaves alone.
        std::filesystem::create_directories(out / "RAWFiles");
        ASSERT_FALSE(test_support::write_file(out / "lextab.dat", "old"));
        ASSERT_FALSE(test_support::write_file(out / "RAWFiles" / "lextab.dat", "old"));
        ASSERT_FALSE(test_support::write_file(out / "after.bin", "old"));
        const auto path = place / "damaged.pkg";
        ASSERT_FALSE(test_support::write_file(path, bytes));
        Recorder recorder;
        const auto message = [&] {
            try {
                StfsPackage(path).extract_all(out, recorder.callback(), GAME);
            } catch (const stfs_extract::StfsDamage& damage) {
                EXPECT_EQ(damage.fault(), stfs_extract::Fault::damaged);
                return std::string(damage.what());
            }
            return std::string();
        }();
        EXPECT_EQ(message, stfs_extract::damage_message(stfs_extract::Fault::damaged,
                                                        "the file \u201clextab.dat\u201d", path));
        EXPECT_EQ(contents(out / "first.bin"), bytes_of("first"));
        // Both the partly written lextab.dat and its old version, along with the old RAWFiles
        // copy, must be gone after the damage.
        EXPECT_FALSE(std::filesystem::exists(out / "lextab.dat"));
        EXPECT_FALSE(std::filesystem::exists(out / "RAWFiles" / "lextab.dat"));
        // The file after the damaged one is never reached, so its old contents stay.
        EXPECT_EQ(contents(out / "after.bin"), bytes_of("old"));
        // The last progress call is the one for the damaged file, so "done" is never reported.
        EXPECT_EQ(recorder.calls.back(), (Call{1, 3, "lextab.dat"}));
    }
    if (!xfs.mounted()) GTEST_SKIP() << NO_XFS;
}

// "f<i>.bin".
std::string numbered(int i) {
    // Builds the name as "f" plus the number plus ".bin", so 23 gives "f23.bin".
    std::string name = std::to_string(i);
    name.insert(0, 1, 'f');
    return name + ".bin";
}

// Small files are read and checked many to a buffer: the damaged one still ends it where it
// stands, the ones before it written whole and the ones after it not touched.
TEST(StfsExtract, ADamagedSmallFileAmongManyEndsItThere) {
    const test_support::ScopedTempDir dir;
    const SharedExtentsFileSystem xfs(dir.path());
    PackageRecipe recipe;
    // Sizes run from 5000 to 8783 bytes, so each file spans more than one block.
    for (int i = 0; i < 40; ++i)
        recipe.files.push_back(file(
            numbered(i), test_support::pseudo_random_bytes(static_cast<std::size_t>(5000 + i * 97),
                                                           static_cast<std::uint32_t>(i))));
    auto bytes = test_support::build_package(recipe);
    const StfsPackage intact("intact", bytes);
    // File 23 is 5000 + 23 × 97 = 7231 bytes, so offset 4100 falls 4 bytes into its second block.
    bytes[stfs_extract::reader_of(intact)._block_offset(intact.list_files()[23].start_block) +
          4100] ^= 1;  // the file's second block
    for (const auto& place : extraction_places(dir, xfs)) {
        SCOPED_TRACE(place);
        const auto out = place / "game_data";
        std::filesystem::create_directories(out);
        // Old copies of the damaged file and of two later files show which names the failure
        // touches.
        for (const int i : {23, 24, 39})
            ASSERT_FALSE(test_support::write_file(out / numbered(i), "old"));
        const auto path = place / "damaged.pkg";
        ASSERT_FALSE(test_support::write_file(path, bytes));
        Recorder recorder;
        // Empty options: no second copies and no skipped names.
        EXPECT_THROW(StfsPackage(path).extract_all(out, recorder.callback(), {}),
                     stfs_extract::StfsDamage);
        for (int i = 0; i < 23; ++i)
            EXPECT_EQ(contents(out / numbered(i)), recipe.files[i].bytes) << i;
        EXPECT_FALSE(std::filesystem::exists(out / "f23.bin"));
        EXPECT_EQ(contents(out / "f24.bin"), bytes_of("old"));
        EXPECT_EQ(contents(out / "f39.bin"), bytes_of("old"));
        EXPECT_FALSE(std::filesystem::exists(out / "f25.bin"));
        EXPECT_EQ(recorder.calls.back(), (Call{23, 40, "f23.bin"}));
        // Clears the output so that nothing from this place remains.
        std::filesystem::remove_all(out);
    }
}

TEST(StfsExtract, TreeKeepsThePackagesFolders) {
    const test_support::ScopedTempDir dir;
    PackageRecipe recipe;
    // A path_indicator holds the record number of the entry's parent folder, and -1 marks an entry
    // at the top. Entries with no path_indicator are placed at the top.
    recipe.files = {
        {.name = "en", .path_indicator = -1},  // record 0
        {.name = "de", .path_indicator = -1},  // 1
        {.name = "pack2.xus", .bytes = bytes_of("en"), .path_indicator = 0},
        {.name = "pack2.xus", .bytes = bytes_of("de"), .path_indicator = 1},
        {.name = "voice", .path_indicator = 1},  // 4
        {.name = "line.wav", .bytes = bytes_of("wav"), .path_indicator = 4},
        {.name = "pack2.xus", .bytes = bytes_of("top")},
        {.name = "lextab.dat", .bytes = bytes_of("lex")},
    };
    const auto out = dir.path() / "tree";
    const auto written = open(recipe).extract_all(out, {}, {.tree = true, .second_copies = COPIES});
    // In tree mode, the returned names are paths relative to the output folder, joined with "/".
    EXPECT_EQ(written, (std::vector<std::string>{"en/pack2.xus", "de/pack2.xus",
                                                 "de/voice/line.wav", "pack2.xus", "lextab.dat"}));
    EXPECT_EQ(contents(out / "en" / "pack2.xus"), bytes_of("en"));
    EXPECT_EQ(contents(out / "de" / "pack2.xus"), bytes_of("de"));
    EXPECT_EQ(contents(out / "de" / "voice" / "line.wav"), bytes_of("wav"));
    EXPECT_EQ(contents(out / "pack2.xus"), bytes_of("top"));
    // A required file at the top still gets its second copy in RAWFiles when extracting as a tree.
    EXPECT_EQ(contents(out / "RAWFiles" / "lextab.dat"), bytes_of("lex"));
    // Flat, the last of the same names wins, as the game's one folder needs.
    open(recipe).extract_all(dir.path() / "flat", {}, GAME);
    EXPECT_EQ(contents(dir.path() / "flat" / "pack2.xus"), bytes_of("top"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "flat" / "en"));

    // A link where a folder goes is replaced, never followed out of the output folder.
    const auto elsewhere = dir.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    const auto linked = dir.path() / "linked";
    std::filesystem::create_directories(linked);
    // A link to a folder outside the output stands where the package's "en" folder goes.
    std::filesystem::create_directory_symlink(elsewhere, linked / "en");
    open(recipe).extract_all(linked, {}, {.tree = true, .second_copies = COPIES});
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_EQ(contents(linked / "en" / "pack2.xus"), bytes_of("en"));

    // Dots alone as a folder would lead out of it: refused before anything is written.
    recipe.files[0].name = "..";
    EXPECT_THROW(
        open(recipe).extract_all(dir.path() / "dots", {}, {.tree = true, .second_copies = COPIES}),
        stfs_extract::StfsDamage);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "dots"));
}

}  // namespace
