/*
 * Estimates the most disk space extraction needs at any one moment, counting each file in whole
 * allocation units and crediting what a file it overwrites already holds. Entries are replayed in
 * listing order: each is written to the output folder and, when it has a second copy, also into
 * the copies folder. The peak of the running total is the answer.
 */
#include "stfs_extract/internal/free_space.h"

#include <algorithm>

#include "files/paths.h"

namespace stfs_extract {
namespace {

std::uint64_t allocated(std::uint64_t bytes) {
    // Rounds up to whole units; zero stays zero, and with a unit of 4096, sizes of 1 and 4096 both
    // take 4096.
    return (bytes + ALLOCATION_UNIT - 1) / ALLOCATION_UNIT * ALLOCATION_UNIT;
}

}  // namespace

std::uint64_t space_needed(const std::filesystem::path& out_dir,
                           std::span<const StfsFileEntry> entries,
                           std::span<const std::uint64_t> sizes,
                           const std::map<std::filesystem::path, std::uint64_t>& held,
                           const SecondCopies& copies) {
    const std::filesystem::path raw_dir = out_dir / files::path_from_utf8(copies.folder);
    std::map<std::filesystem::path, std::uint64_t> on_disk;  // what each destination holds
    // Returns how much the destination grows or shrinks. The first time a path is seen, its
    // starting size comes from held, the files already on disk; a later write to the same path
    // replaces the earlier entry's size. A path holding 10 units rewritten with 4 gives −6.
    const auto replace = [&](const std::filesystem::path& path, std::uint64_t size) {
        auto [at, inserted] = on_disk.try_emplace(path, 0);
        if (inserted) {
            const auto was = held.find(path);
            if (was != held.end()) at->second = allocated(was->second);
        }
        const std::int64_t change =
            static_cast<std::int64_t>(allocated(size)) - static_cast<std::int64_t>(at->second);
        at->second = allocated(size);
        return change;
    };
    std::int64_t running = 0, highest = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto name = files::path_from_utf8(entries[i].name);
        running += replace(out_dir / name, sizes[i]);
        // The peak counts rather than the final total, because space freed by a later entry is not
        // free while earlier ones are being written.
        highest = std::max(highest, running);
        if (copies.copied(entries[i].name)) {
            running += replace(raw_dir / name, sizes[i]);
            highest = std::max(highest, running);
        }
    }
    // highest starts at 0, so the result is never negative even when extraction frees space
    // overall.
    return static_cast<std::uint64_t>(highest);
}

}  // namespace stfs_extract
