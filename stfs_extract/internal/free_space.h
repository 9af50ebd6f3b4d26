// How much free space an extraction needs, from sizes alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>

#include "stfs_extract/stfs_package.h"

namespace stfs_extract {

// Space is taken in whole blocks; small files cost a block each on common file systems.
inline constexpr std::uint64_t ALLOCATION_UNIT = 4096;

// The free space that writing `entries` (`sizes` bytes each, in this order) into `out_dir` needs,
// in whole allocation units. A file that `copies` names is written twice: also as its copy.
// `held` gives the size of the file that each destination holds now, which it gives back when
// it is replaced (no entry: nothing, as for a link or a file known by other names). What must be
// free is the highest point that the running total of bytes taken minus bytes given back reaches.
std::uint64_t space_needed(const std::filesystem::path& out_dir,
                           std::span<const StfsFileEntry> entries,
                           std::span<const std::uint64_t> sizes,
                           const std::map<std::filesystem::path, std::uint64_t>& held,
                           const SecondCopies& copies);

}  // namespace stfs_extract
