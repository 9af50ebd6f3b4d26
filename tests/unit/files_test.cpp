/*
 * Checks the files helpers that write, copy, inspect and remove entries, and the text they produce
 * for messages. Writes go through replace_file, which uses temporary_path(path). It must leave
 * either the whole new file or the old one untouched, with nothing left beside it. Links planted
 * at a target or at its temporary path are replaced or removed themselves and never written
 * through. Failures come back as error codes or PathError values, and describe and with_path turn
 * them into "reason: path" text.
 */
#include "files/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/file_io.h"
#include "support/temp_dir.h"
#include "support/write_limits.h"

namespace {

namespace fs = std::filesystem;

// read_file returns a truthy error on failure, and the marker text then differs from any expected
// contents, so a read failure shows as a mismatch and not as an empty file.
std::string contents(const fs::path& path) {
    std::vector<std::uint8_t> bytes;
    if (test_support::read_file(path, bytes)) return "<unreadable>";
    return std::string(bytes.begin(), bytes.end());
}

// Everything in `folder` but the names given.
std::vector<fs::path> others(const fs::path& folder, const std::vector<fs::path>& expected) {
    std::error_code ec;
    std::vector<fs::path> left;
    // Names come back relative to the folder, since they are compared with bare names such as
    // "settings.xml".
    for (const auto& name : files::list_folder(folder, ec))
        if (std::find(expected.begin(), expected.end(), name) == expected.end())
            left.push_back(name);
    return left;
}

// The replace tests run once per durability level, and both levels must give the same visible
// result.
constexpr files::Durability DURABILITIES[] = {files::Durability::contents,
                                              files::Durability::contents_and_name};

// Only one trailing period goes: periods inside the text stay, and an empty description leaves
// just ": " and the path.
TEST(FilesWithPath, TheDescriptionLosesOnlyAFinalPeriod) {
    const struct {
        const char* description;
        const char* expected;
    } cases[] = {
        {"Access is denied.", "Access is denied: /d/x.bin"},
        {"No such file or directory", "No such file or directory: /d/x.bin"},
        {"Not a file. Not a folder.", "Not a file. Not a folder: /d/x.bin"},
        {"", ": /d/x.bin"},
    };
    for (const auto& c : cases) EXPECT_EQ(files::with_path(c.description, "/d/x.bin"), c.expected);
    // describe takes the reason from the error code's own message, here the generic text for
    // EACCES.
    EXPECT_EQ(files::describe(std::make_error_code(std::errc::permission_denied), "/d/x.bin"),
              "Permission denied: /d/x.bin");
}

// Only the bytes 'A' to 'Z' change; the neighbours '@' and '[' and the multi-byte UTF-8 letters
// are kept byte for byte.
TEST(FilesAsciiLower, FoldsOnlyTheAsciiLetters) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"Default.XEX", "default.xex"},
        // Next to A and Z, and the bytes of UTF-8 letters, stay as they are.
        {"@AZ[`az{", "@az[`az{"},
        {"\u00c4rger \u00c9t\u00c9", "\u00c4rger \u00c9t\u00c9"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(files::ascii_lower(c.text), c.expected) << c.text;
}

// The larger figure picks the unit and the smaller is shown in it: 20 MiB beside 3 GiB is 20/1024
// GiB, about 0.02, printed as "0.0 GiB". Plain bytes print with no decimal and every other unit
// with one. MIB - 1 stays in KiB because it is below 1 MiB, and 1048575/1024 = 1023.999 rounds to
// "1024.0 KiB". TiB is the last unit, so 5000 TiB is not carried further.
TEST(FilesFormatSize, BothFiguresTakeTheUnitOfTheLarger) {
    constexpr std::uint64_t KIB = 1024, MIB = KIB * 1024, GIB = MIB * 1024, TIB = GIB * 1024;
    const struct {
        std::uint64_t bytes, larger;
        const char* expected;
    } cases[] = {
        {512, 512, "512 bytes"},
        {0, 1023, "0 bytes"},
        {512, KIB, "0.5 KiB"},
        {MIB - 1, MIB - 1, "1024.0 KiB"},
        {3 * MIB / 2, 3 * MIB / 2, "1.5 MiB"},
        {20 * MIB, 3 * GIB, "0.0 GiB"},
        {3 * GIB / 2, 2 * GIB, "1.5 GiB"},
        {5000 * TIB, 5000 * TIB, "5000.0 TiB"},  // no unit beyond
    };
    for (const auto& c : cases)
        EXPECT_EQ(files::format_size(c.bytes, c.larger), c.expected) << c.bytes << " " << c.larger;
}

// Replaces an existing file and creates a new empty one, then checks that no temporary file is
// left in the folder.
TEST(FilesReplace, LeavesTheWholeNewFileAndNothingBeside) {
    for (const auto durability : DURABILITIES) {
        const test_support::ScopedTempDir dir;
        const auto path = dir.path() / "settings.xml";
        ASSERT_FALSE(test_support::write_file(path, "old"));
        ASSERT_FALSE(files::replace_file(path, "new contents", durability));
        EXPECT_EQ(contents(path), "new contents");
        ASSERT_FALSE(files::replace_file(dir.path() / "fresh", "", durability));
        EXPECT_EQ(contents(dir.path() / "fresh"), "");
        EXPECT_EQ(others(dir.path(), {"settings.xml", "fresh"}), std::vector<fs::path>());
    }
}

// A limit of 4 bytes makes the write fail partway. The old three-byte file must survive, and the
// temporary one must be gone.
TEST(FilesReplace, AFailedWriteKeepsTheOldFileWhole) {
    for (const auto durability : DURABILITIES) {
        const test_support::ScopedTempDir dir;
        const auto path = dir.path() / "marker";
        ASSERT_FALSE(test_support::write_file(path, "old"));
        std::error_code ec;
        {
            // The limit lives only in this block, so reading the file back afterwards is not held
            // to it.
            const test_support::FileSizeLimit limit(4);
            ec = files::replace_file(path, "longer than the limit", durability);
        }
        // The error from the failed write comes back as it is, not as a general failure.
        EXPECT_EQ(ec, std::errc::file_too_large);
        EXPECT_EQ(contents(path), "old");
        EXPECT_EQ(others(dir.path(), {"marker"}), std::vector<fs::path>());
    }
}

// A non-empty folder at the temporary path cannot be replaced, so replace_file returns an error.
// The old file keeps its contents and the folder is left where it was.
TEST(FilesReplace, AFolderInTheTemporaryPlaceFailsAndChangesNothing) {
    const test_support::ScopedTempDir dir;
    const auto path = dir.path() / "marker";
    ASSERT_FALSE(test_support::write_file(path, "old"));
    ASSERT_FALSE(files::create_folders(files::temporary_path(path) / "inside"));
    EXPECT_TRUE(files::replace_file(path, "new", files::Durability::contents_and_name));
    EXPECT_EQ(contents(path), "old");
    EXPECT_TRUE(files::is_real_folder_quietly(files::temporary_path(path) / "inside"));
}

// Links planted where these write or remove are replaced or removed themselves; what they lead
// to stays as it was.
TEST(FilesLinks, AreNeverFollowed) {
    const test_support::ScopedTempDir dir;
    const auto victim = dir.path() / "victim";
    const auto victim_folder = dir.path() / "victim_folder";
    // Each scenario starts from a fresh work folder and fresh copies of the file and folder that
    // links point at, so no scenario inherits state from the one before.
    const auto reset = [&] {
        files::remove_tree(dir.path() / "work");
        ASSERT_FALSE(files::create_folders(dir.path() / "work"));
        ASSERT_FALSE(test_support::write_file(victim, "precious"));
        ASSERT_FALSE(files::create_folders(victim_folder));
        ASSERT_FALSE(test_support::write_file(victim_folder / "kept", "kept"));
    };
    // The one path every scenario writes to, removes or inspects.
    const auto at = dir.path() / "work" / "target";
    const auto link = [&](const fs::path& where, const fs::path& to) {
        ASSERT_EQ(::symlink(to.c_str(), where.c_str()), 0);
    };

    reset();
    // A link at the temporary path is replaced: the new content lands at the target, and the file
    // the link pointed at keeps its bytes.
    link(files::temporary_path(at), victim);
    EXPECT_FALSE(files::replace_file(at, "new", files::Durability::contents));
    EXPECT_EQ(contents(at), "new");
    EXPECT_EQ(contents(victim), "precious");

    reset();
    // With a link at the target itself, replace_with_new_file puts a real file in its place.
    link(at, victim);
    std::error_code ec;
    EXPECT_TRUE(files::replace_with_new_file(at, ec));
    EXPECT_FALSE(files::is_link_quietly(at));
    EXPECT_EQ(contents(victim), "precious");

    reset();
    // A dangling link still occupies the name, so create_new_file reports file_exists and does not
    // create the file the link points to.
    link(at, dir.path() / "work" / "not_yet");
    EXPECT_FALSE(files::create_new_file(at, ec));
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_FALSE(files::exists_quietly(dir.path() / "work" / "not_yet"));

    reset();
    ASSERT_FALSE(test_support::write_file(dir.path() / "work" / "source", "copied"));
    // Copying over a link replaces the link with a copy of the source.
    link(at, victim);
    EXPECT_FALSE(files::copy_file_replacing(dir.path() / "work" / "source", at));
    EXPECT_EQ(contents(at), "copied");
    EXPECT_EQ(contents(victim), "precious");

    reset();
    // is_folder_quietly follows the link and is_real_folder_quietly does not; remove_tree then
    // deletes the link and leaves the linked folder's contents.
    link(at, victim_folder);
    EXPECT_TRUE(files::is_link_quietly(at));
    EXPECT_TRUE(files::is_folder_quietly(at));
    EXPECT_FALSE(files::is_real_folder_quietly(at));
    EXPECT_FALSE(files::remove_tree(dir.path() / "work"));
    EXPECT_FALSE(files::exists_quietly(dir.path() / "work"));
    EXPECT_EQ(contents(victim_folder / "kept"), "kept");

    reset();
    // sole_file_size refuses a link even though it leads to an 8-byte file, a file it measures
    // when asked directly. remove_entry reports through removed that it deleted the link.
    link(at, victim);
    EXPECT_EQ(files::sole_file_size(at), std::nullopt);
    EXPECT_EQ(files::sole_file_size(victim), 8u);
    bool removed = false;
    EXPECT_FALSE(files::remove_entry(at, &removed));
    EXPECT_TRUE(removed);
    EXPECT_EQ(contents(victim), "precious");
}

// "two" has a second hard link, so its size is not counted; a folder and a missing path give
// nothing as well.
TEST(FilesSoleFileSize, CountsOnlyAFileKnownByOneName) {
    const test_support::ScopedTempDir dir;
    ASSERT_FALSE(test_support::write_file(dir.path() / "one", "12345"));
    ASSERT_FALSE(test_support::write_file(dir.path() / "two", "12"));
    ASSERT_EQ(::link((dir.path() / "two").c_str(), (dir.path() / "two_again").c_str()), 0);
    EXPECT_EQ(files::sole_file_size(dir.path() / "one"), 5u);
    EXPECT_EQ(files::sole_file_size(dir.path() / "two"), std::nullopt);
    EXPECT_EQ(files::sole_file_size(dir.path()), std::nullopt);
    EXPECT_EQ(files::sole_file_size(dir.path() / "missing"), std::nullopt);
}

// A failure names the file it concerns: the message the player reads says which.
TEST(FilesMessages, NameThePathThatFailed) {
    const test_support::ScopedTempDir dir;
    const auto source = dir.path() / "source";
    ASSERT_FALSE(test_support::write_file(source, "x"));
    const auto missing = dir.path() / "missing";
    // Each copy failure must carry the path that caused it: the source when that is missing,
    // otherwise the destination.
    const struct {
        const char* what;
        files::PathError error;
        fs::path expected;
    } copies[] = {
        {"missing source", files::copy_file_replacing(missing, dir.path() / "to"), missing},
        {"missing destination folder", files::copy_file_replacing(source, missing / "to"),
         missing / "to"},
        {"folder as destination", files::copy_file_replacing(source, dir.path()), dir.path()},
    };
    for (const auto& c : copies) {
        SCOPED_TRACE(c.what);
        // PathError converts to true only when it holds an error.
        ASSERT_TRUE(c.error);
        EXPECT_EQ(c.error.path, c.expected);
        // describe with the carried path must end in that path as UTF-8 text.
        EXPECT_TRUE(files::describe(c.error.error, c.error.path)
                        .ends_with(": " + files::path_to_utf8(c.expected)));
    }
    // Writing into a missing folder fails with ENOENT, whose generic text describe puts before the
    // path.
    const auto ec = files::replace_file(missing / "marker", "x", files::Durability::contents);
    EXPECT_EQ(files::describe(ec, missing / "marker"),
              "No such file or directory: " + files::path_to_utf8(missing / "marker"));
    // free_space returns an error code, empty on success, and fills available; for a missing
    // folder it fails.
    std::uint64_t available = 0;
    EXPECT_FALSE(files::free_space(dir.path(), available));
    EXPECT_GT(available, 0u);
    EXPECT_TRUE(files::free_space(missing, available));
}

}  // namespace
