// File names in the reader: how its messages quote them, and whether every file of a listing
// can be stored under its own name. Dots alone name folders everywhere, and names that differ
// only in letter case collide on Windows and on any volume that ignores case (and the console's
// own file system never holds both); on Windows some names also open devices or lose their
// trailing dots and spaces. Such a package is refused before anything is written, instead of
// losing or mixing files.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "stfs_extract/stfs_package.h"

namespace stfs_extract {

// Which system's rules decide whether a name can be stored.
enum class NameRules { posix, windows };

// The rules of the system this build writes to.
inline constexpr NameRules SYSTEM_NAME_RULES =
    std::filesystem::path::preferred_separator == L'\\' ? NameRules::windows : NameRules::posix;

// `name` in the typographic quotes that the reader's messages put around names: “name”.
std::string quoted(std::string_view name);

// How the reader's messages name a file of the listing: the file “name”; "a file" when the
// caller gave no name.
std::string quoted_file(std::string_view name);

// The player-facing reason, ending in the path of `package`, why the first entry that extraction
// would write (size above 0) cannot be stored beside the folder `copies_folder` (none when
// empty), naming that entry; nothing when all can. Refused everywhere: "." and "..", two names
// equal ignoring letter case, a name equal to `copies_folder` ignoring case; under
// NameRules::windows also names Windows cannot store. Names that repeat exactly are fine: the
// later entry replaces the earlier one on every system alike.
std::optional<std::string> unstorable_name(std::span<const StfsFileEntry> entries,
                                           std::string_view copies_folder,
                                           const std::filesystem::path& package,
                                           NameRules rules = SYSTEM_NAME_RULES);

}  // namespace stfs_extract
