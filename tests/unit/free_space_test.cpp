/*
 * Checks space_needed, which walks an extraction's writes in order and returns the highest running
 * total of new disk space, counted in whole allocation units. Files named by game_second_copies
 * are also written into RAWFiles, so they cost twice, and only exact name matches count. held maps
 * paths already on disk to their sizes, and their blocks come back when a write replaces them. A
 * later write of the same name replaces the earlier one.
 */
#include "stfs_extract/internal/free_space.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "launcher/core/game_files.h"

namespace {

using stfs_extract::ALLOCATION_UNIT;

// Case sizes are given in units, so the expected totals read as block counts.
constexpr std::uint64_t UNIT = ALLOCATION_UNIT;

struct Write {
    std::string name;
    std::uint64_t size;
};

TEST(SpaceNeeded, IsTheHighestRunningTotalOfWholeBlocks) {
    const std::filesystem::path out = "/out";
    const std::filesystem::path raw = out / "RAWFiles";
    const struct {
        const char* what;
        std::vector<Write> writes;
        // Sizes of files already at those paths before extraction; a path absent here counts as
        // new.
        std::map<std::filesystem::path, std::uint64_t> held;
        // Worked traces. 1 byte takes one block and UNIT + 1 takes two, so three in all. In the
        // late case new.bin first raises the total to 2 units, and the 3 units that big.bin frees
        // come only after, so the peak stays 2. In the twice case a.bin brings the total to 3
        // units, its second write drops it to 1, and b.bin brings it back to 3.
        std::uint64_t needed;
    } cases[] = {
        {"nothing written", {}, {}, 0},
        {"an empty file takes no block", {{"a.bin", 0}}, {}, 0},
        {"sizes round up to whole blocks", {{"a.bin", 1}, {"b.bin", UNIT + 1}}, {}, 3 * UNIT},
        {"a required file also goes into RAWFiles", {{"lextab.dat", 10}}, {}, 2 * UNIT},
        {"every required file twice",
         {{"mainfont.ttf", UNIT}, {"corepak.tbl", 2 * UNIT}, {"other.bin", UNIT}},
         {},
         7 * UNIT},
        {"names compare exactly: no copy for another case", {{"LEXTAB.DAT", 10}}, {}, UNIT},
        {"a file of the same size replaced costs nothing",
         {{"a.bin", 100}},
         {{out / "a.bin", 90}},
         0},
        {"both copies of a required file replaced",
         {{"lextab.dat", UNIT}},
         {{out / "lextab.dat", UNIT}, {raw / "lextab.dat", UNIT}},
         0},
        {"only the copy in the folder there, RAWFiles new",
         {{"lextab.dat", UNIT}},
         {{out / "lextab.dat", UNIT}},
         UNIT},
        {"space given back early serves later files",
         {{"big.bin", UNIT}, {"new.bin", 2 * UNIT}},
         {{out / "big.bin", 3 * UNIT}},
         0},
        {"space given back late does not",
         {{"new.bin", 2 * UNIT}, {"big.bin", UNIT}},
         {{out / "big.bin", 3 * UNIT}},
         2 * UNIT},
        {"a name written twice replaces its own first copy",
         {{"a.bin", 3 * UNIT}, {"a.bin", UNIT}, {"b.bin", 2 * UNIT}},
         {},
         3 * UNIT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<stfs_extract::StfsFileEntry> entries;
        std::vector<std::uint64_t> sizes;
        for (const auto& write : c.writes) {
            // sizes passes the same sizes at 64 bits beside the entries.
            entries.push_back({write.name, 0, static_cast<std::uint32_t>(write.size), -1});
            sizes.push_back(write.size);
        }
        EXPECT_EQ(
            stfs_extract::space_needed(out, entries, sizes, c.held, launcher::game_second_copies()),
            c.needed);
    }
}

}  // namespace
