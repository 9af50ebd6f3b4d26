#include "provision.h"

#include <vector>

#include "files/files.h"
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
    if (!IS_WINDOWS && needs_exec_bits(files::path_to_utf8(to.filename())))
        mode = static_cast<std::filesystem::perms>(0755);
    return files::copy_file_replacing(from, to, mode);
}

}  // namespace

std::optional<std::string> _payload_stamp(const std::filesystem::path& dir) {
    std::vector<std::uint8_t> bytes;
    if (files::read_regular_file(dir / STAMP_FILE, MAX_STAMP_SIZE, bytes)) return std::nullopt;
    const auto stamp =
        trim(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (stamp.empty()) return std::nullopt;
    return std::string(stamp);
}

std::optional<std::string> provision_game(const Layout& layout) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(layout.PAYLOAD_DIR, ec)) return std::nullopt;
    if (fs::exists(layout.GAME_DIR / files::path_from_utf8(EXE_NAME), ec)) {
        const auto stamp = _payload_stamp(layout.PAYLOAD_DIR);
        if (stamp && stamp == _payload_stamp(layout.GAME_DIR)) return std::nullopt;
    }
    auto failed = [](const std::error_code& e, const fs::path& where) {
        return "Could not set up the game files next to the launcher:\n" +
               files::describe(e, where);
    };
    fs::create_directories(layout.GAME_DIR, ec);
    if (ec) return failed(ec, layout.GAME_DIR);
    fs::directory_iterator it(layout.PAYLOAD_DIR, ec), end;
    if (ec) return failed(ec, layout.PAYLOAD_DIR);
    // The stamp goes last: a copy cut short must not look complete at the next start.
    std::optional<fs::path> stamp_file;
    for (; it != end; it.increment(ec)) {
        std::error_code kind_ec;
        if (!it->is_regular_file(kind_ec)) continue;
        if (it->path().filename() == STAMP_FILE) {
            stamp_file = it->path();
            continue;
        }
        if (auto error = copy_one(it->path(), layout.GAME_DIR / it->path().filename()))
            return failed(error.error, error.path);
    }
    if (ec) return failed(ec, layout.PAYLOAD_DIR);
    if (stamp_file) {
        if (auto error = copy_one(*stamp_file, layout.GAME_DIR / STAMP_FILE))
            return failed(error.error, error.path);
    }
    return std::nullopt;
}

}  // namespace launcher
