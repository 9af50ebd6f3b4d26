/*
 * Checks unstorable_name, which takes a listing of package entries, the name of the folder for
 * second copies, the package path and a set of name rules, and returns a refusal message or
 * nothing. The first test holds refusals that apply only on Windows: device names, and a trailing
 * dot or space. It also confirms that POSIX rules accept those same listings. The second test runs
 * refusals that hold under both rule sets: a name that is "." or "..", two names equal ignoring
 * case, and a name that collides with the second-copies folder. The third shows that entries of
 * size zero escape every check.
 */
#include "stfs_extract/internal/file_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using stfs_extract::NameRules;
using stfs_extract::StfsFileEntry;
using stfs_extract::unstorable_name;

// Builds a listing from bare names. Every entry gets the same size: 1 by default, so each counts
// as a file, while 0 makes them all folder placeholders.
std::vector<StfsFileEntry> listing(const std::vector<std::string>& names, std::uint32_t size = 1) {
    std::vector<StfsFileEntry> out;
    for (const auto& name : names) out.push_back({name, 1, size, -1});
    return out;
}

// Every refusal must end in this path after ": ", so the player reads which package was refused.
const std::filesystem::path PACKAGE = "/p/game.pkg";

struct Case {
    std::vector<std::string> names;
    std::optional<std::string> refused;  // the quoted part of the message; nothing: accepted
};

TEST(FileNames, WindowsRefusesWhatItCannotStoreAndNamesTheEntry) {
    const std::vector<Case> cases = {
        {{"default.xex", "assets.cmp", "PanelOne.ptc", "a b-c_d.e"}, std::nullopt},
        // The same name twice replaces the earlier file on every system alike.
        {{"default.xex", "default.xex"}, std::nullopt},
        {{"NUL"}, "\u201cNUL\u201d is reserved"},
        {{"nul.txt"}, "\u201cnul.txt\u201d is reserved"},
        {{"ok.bin", "Con"}, "\u201cCon\u201d is reserved"},
        {{"prn.tar.gz"}, "\u201cprn.tar.gz\u201d is reserved"},
        {{"aux .dat"}, "\u201caux .dat\u201d is reserved"},
        {{"COM1"}, "\u201cCOM1\u201d is reserved"},
        {{"com9.log"}, "\u201ccom9.log\u201d is reserved"},
        {{"LPT1"}, "\u201cLPT1\u201d is reserved"},
        {{"lpt5.x"}, "\u201clpt5.x\u201d is reserved"},
        // Not devices: other digits, longer or shorter bases, a device name inside a name.
        {{"COM0", "LPT10", "COM", "nul_", "connect.dat", "a.nul", " nul", "auxiliary"},
         std::nullopt},
        {{"data."}, "\u201cdata.\u201d ends in a dot or a space"},
        {{"data "}, "\u201cdata \u201d ends in a dot or a space"},
    };
    // Each case runs under both rule sets. The Windows result is checked against the case, and the
    // POSIX result must always be empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.names));
        const auto refusal =
            unstorable_name(listing(c.names), "RAWFiles", PACKAGE, NameRules::windows);
        // Other systems store every one of these names as it is.
        EXPECT_EQ(unstorable_name(listing(c.names), "RAWFiles", PACKAGE, NameRules::posix),
                  std::nullopt);
        if (!c.refused) {
            EXPECT_EQ(refusal, std::nullopt);
            continue;
        }
        ASSERT_TRUE(refusal);
        // rfind from position 0 returns 0 only when the message starts with the prefix, so this
        // pins the opening words exactly.
        EXPECT_EQ(refusal->rfind("This package cannot be extracted on Windows: ", 0), 0u);
        // Only the quoted reason is matched, so the wording around it may change without touching
        // these cases.
        EXPECT_NE(refusal->find(*c.refused), std::string::npos) << *refusal;
        EXPECT_TRUE(refusal->ends_with(": /p/game.pkg")) << *refusal;
    }
}

// No folder anywhere holds these, and the console's own file system, which ignores letter case,
// never wrote them.
TEST(FileNames, EverySystemRefusesDotsAndNamesEqualIgnoringCase) {
    // The advice and package path that close both messages about a listing the console could not
    // have written; the folder-name message ends in the path alone.
    const std::string again =
        " Copy the package from the console again, then extract it once more: /p/game.pkg";
    // In the Data.bin case the message names the first clashing pair in listing order, "Data.bin"
    // with "data.BIN", and not the later "DATA.BIN".
    const std::vector<Case> cases = {
        {{"default.xex", ".."},
         "its listing names a file \u201c..\u201d, which on every system is a folder's name, so "
         "this is not the package the console wrote." +
             again},
        {{"."}, "its listing names a file \u201c.\u201d, which on every system is a folder's name"},
        {{"MAINFONT.TTF", "default.xex", "mainfont.ttf"},
         "its listing names the files \u201cMAINFONT.TTF\u201d and \u201cmainfont.ttf\u201d, which "
         "differ only in letter case. The console's own file system does not tell them apart, so "
         "this is not the package the console wrote." +
             again},
        {{"Data.bin", "other", "data.BIN", "DATA.BIN"},
         "its listing names the files \u201cData.bin\u201d and \u201cdata.BIN\u201d, which differ "
         "only in letter case"},
        {{"rawfiles"},
         "its file \u201crawfiles\u201d would take the name of the folder \u201cRAWFiles\u201d "
         "that "
         "extraction makes for the second copies: /p/game.pkg"},
        {{"RAWFiles"}, "its file \u201cRAWFiles\u201d would take the name of the folder"},
        // Dots among other characters are plain names.
        {{"...", ".a", "a..b"}, std::nullopt},
    };
    // Every refusal here must read the same whatever the rules, so each case runs under both.
    for (const auto rules : {NameRules::posix, NameRules::windows}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::PrintToString(c.names));
            const auto refusal = unstorable_name(listing(c.names), "RAWFiles", PACKAGE, rules);
            // Windows may refuse an accepted case here for reasons the first test covers, so only
            // the POSIX result is pinned.
            if (!c.refused) {
                // "..." ends in a dot, which Windows drops.
                if (rules == NameRules::posix) {
                    EXPECT_EQ(refusal, std::nullopt);
                }
                continue;
            }
            ASSERT_TRUE(refusal);
            // Unlike the Windows-only refusals, these messages carry no "on Windows" and go
            // straight to the reason.
            EXPECT_EQ(refusal->rfind("This package cannot be extracted: " + *c.refused, 0), 0u)
                << *refusal;
            EXPECT_TRUE(refusal->ends_with(": /p/game.pkg")) << *refusal;
        }
    }
    // Without second copies a file of that folder's name is an ordinary file.
    EXPECT_EQ(unstorable_name(listing({"rawfiles"}), "", PACKAGE, NameRules::posix), std::nullopt);
}

// With size 0 every entry is a folder placeholder, so device names, trailing dots, case clashes,
// ".." and the second-copies folder's name all pass, even under Windows rules.
TEST(FileNames, FolderPlaceholdersAreNeverWrittenSoNeverRefused) {
    EXPECT_EQ(unstorable_name(listing({"NUL", "x.", "A", "a", "..", "rawfiles"}, 0), "RAWFiles",
                              PACKAGE, NameRules::windows),
              std::nullopt);
    // Only one of "A" and "a" is a placeholder here, so no two written files differ only in case
    // and nothing is refused.
    auto entries = listing({"A", "a"});
    entries[0].file_size = 0;
    EXPECT_EQ(unstorable_name(entries, "RAWFiles", PACKAGE, NameRules::windows), std::nullopt);
}

}  // namespace
