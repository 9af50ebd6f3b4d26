#include "provision.h"

#include <vector>

#include "files/files.h"
#include "internal/provision.h"
#include "text.h"

namespace launcher {
namespace {

constexpr const char* STAMP_FILE = "payload_version.txt";

bool needs_exec_bits(const std::string& name) {
    return name == EXE_NAME || (name.size() >= 3 && name.compare(name.size() - 3, 3, ".so") == 0);
}

// Far above any real stamp (a digest); a bigger file, or anything but a regular file, is none.
constexpr std::size_t MAX_STAMP_SIZE = 1 << 16;

// Replaces the destination (never writing through a link there) by a copy with the source's
// permission bits, 0755 for the executable and libraries, and its modification time.
files::PathError copy_one(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::optional<std::filesystem::perms> mode;
    if (PLATFORM != Platform::windows && needs_exec_bits(files::path_to_utf8(to.filename())))
        mode = static_cast<std::filesystem::perms>(0755);
    return files::copy_file_replacing(from, to, mode);
}

// Said when a file to replace is in use: on Windows that is the game still running.
constexpr std::string_view GAME_IN_USE_ADVICE =
    "The game, or another program, is still using these files. Close the game, then start the "
    "launcher again.";

// Said when the game folder itself refuses changes while the launcher's folder does not: moving
// the launcher would not help.
std::string locked_game_folder_advice(const std::filesystem::path& game_dir) {
    return "The launcher's game folder cannot be changed: it belongs to another user, or it is "
           "locked against changes. Make it yours and writable again, or delete it so that the "
           "launcher sets it up anew, then start the launcher again: " +
           files::path_to_utf8(game_dir);
}

// The first line, the system's description of what failed where, and what the player can do.
// Only a failure to write next to the launcher is the folder's; the payload's own files are not.
// `game_dir` is the game folder when it was already there and the failure lies in it.
std::string setup_warning(const std::error_code& error, const std::filesystem::path& where,
                          bool writing, const std::filesystem::path& game_dir = {}) {
    // The system's words for a file in use ("Sharing violation", "user-mapped section") say
    // nothing to a player.
    const std::string what = files::means_in_use(error)
                                 ? files::with_path("In use by another program", where)
                                 : files::describe(error, where);
    std::string text = "Could not set up the game files next to the launcher:\n" + what;
    if (files::means_in_use(error))
        text += "\n\n" + std::string(GAME_IN_USE_ADVICE);
    else if (writing && files::means_unwritable(error) && !game_dir.empty() &&
             !files::means_read_only_volume(error))
        text += "\n\n" + locked_game_folder_advice(game_dir);
    else if (writing && files::means_unwritable(error))
        text += "\n\n" + std::string(UNWRITABLE_FOLDER_ADVICE);
    return text;
}

}  // namespace

PayloadOutcome Provisioning::payload_outcome() const {
    using Kind = PayloadOutcome::Kind;
    switch (outcome) {
        case Provisioned::in_use:
            return {Kind::game_running, warning.value_or("")};
        case Provisioned::failed:
            return {Kind::failed, warning.value_or("")};
        case Provisioned::up_to_date:
        case Provisioned::installed:
            break;
    }
    return {};
}

std::optional<std::string> _payload_stamp(const std::filesystem::path& dir) {
    std::vector<std::uint8_t> bytes;
    if (files::read_regular_file(dir / STAMP_FILE, MAX_STAMP_SIZE, bytes)) return std::nullopt;
    const auto stamp =
        trim(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (stamp.empty()) return std::nullopt;
    return std::string(stamp);
}

bool payload_installed(const Layout& layout) {
    if (!files::is_folder_quietly(layout.PAYLOAD_DIR)) return true;
    if (!files::exists_quietly(layout.GAME_DIR / files::path_from_utf8(EXE_NAME))) return false;
    const auto stamp = _payload_stamp(layout.PAYLOAD_DIR);
    return stamp && stamp == _payload_stamp(layout.GAME_DIR);
}

Provisioning provision_game(const Layout& layout) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (payload_installed(layout)) return {};
    const auto in_game_folder = [&](const fs::path& where) {
        return (where == layout.GAME_DIR || where.parent_path() == layout.GAME_DIR) &&
                       files::is_folder_quietly(layout.GAME_DIR)
                   ? layout.GAME_DIR
                   : fs::path();
    };
    auto failed = [&](const std::error_code& e, const fs::path& where) {
        const bool writing =
            where != layout.PAYLOAD_DIR && where.parent_path() != layout.PAYLOAD_DIR;
        return Provisioning{Provisioned::failed,
                            setup_warning(e, where, writing, in_game_folder(where))};
    };
    if (const auto error = files::create_folders(layout.GAME_DIR))
        return failed(error, layout.GAME_DIR);
    const auto listed = files::list_folder(layout.PAYLOAD_DIR, ec);
    if (ec) return failed(ec, layout.PAYLOAD_DIR);
    std::vector<fs::path> names;
    for (const auto& name : listed)
        if (files::is_regular_quietly(layout.PAYLOAD_DIR / name)) names.push_back(name);
    // All or nothing where the system refuses to replace a file in use: an old game running on
    // half-new files is worse than an update that waits for the next start.
    for (const auto& name : names) {
        if (auto error = files::check_replaceable(layout.GAME_DIR / name)) {
            const auto outcome =
                files::means_in_use(error) ? Provisioned::in_use : Provisioned::failed;
            return {outcome, setup_warning(error, layout.GAME_DIR / name, true, layout.GAME_DIR)};
        }
    }
    // The old stamp goes first, and its removal reaches the disk before any file changes: the
    // launcher of the old version, which may share this folder, must not take half-new files
    // for its own.
    bool removed = false;
    const auto old_stamp = layout.GAME_DIR / STAMP_FILE;
    if (const auto error = files::remove_entry(old_stamp, &removed))
        return failed(error, old_stamp);
    if (removed) {
        if (const auto error = files::sync_folder(layout.GAME_DIR))
            return failed(error, layout.GAME_DIR);
    }
    // The new stamp goes last: a copy cut short must not look complete at the next start.
    bool has_stamp = false;
    for (const auto& name : names) {
        if (name == STAMP_FILE) {
            has_stamp = true;
            continue;
        }
        if (auto error = copy_one(layout.PAYLOAD_DIR / name, layout.GAME_DIR / name))
            return failed(error.error, error.path);
    }
    // The copies' names reach the disk before the stamp that vouches for them, and the stamp's.
    if (const auto error = files::sync_folder(layout.GAME_DIR))
        return failed(error, layout.GAME_DIR);
    if (has_stamp) {
        if (auto error = copy_one(layout.PAYLOAD_DIR / STAMP_FILE, layout.GAME_DIR / STAMP_FILE))
            return failed(error.error, error.path);
        if (const auto error = files::sync_folder(layout.GAME_DIR))
            return failed(error, layout.GAME_DIR);
    }
    return {Provisioned::installed, std::nullopt};
}

}  // namespace launcher
