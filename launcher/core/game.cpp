/*
 * Finds the game executable, writes and reads the marker that vouches for an extracted tree, and
 * builds what the game process is started with. marker_text writes the line format that
 * read_marker parses back; is_ready_tree reads a tree's marker, requires default.xex and the
 * RAWFiles copies to be listed, then compares each listed size with the file on disk.
 * make_launch_plan fills argv and an environment edited through EnvEditor under the chosen
 * platform's name rules. On Windows, windows_command_line and windows_environment_block turn that
 * plan's argv and env into UTF-16 forms for process creation.
 */
#include "game.h"

#include <algorithm>

#include "files/files.h"
#include "game_files.h"
#include "stfs_extract/stfs_package.h"

namespace launcher {
namespace {

// Far beyond a marker's size for any package a listing can hold.
constexpr std::size_t MARKER_LIMIT = 64 << 20;

// Only lower-case hex of exactly 64 characters passes, so an upper-case digest in a marker makes
// the whole marker unreadable.
bool is_hex_digest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// For "PATH=/bin" the name is "PATH"; for "=C:=C:\x" the search starts at 1, finds '=' at 3, and
// the name is "=C:". An entry with no '=' is all name.
std::string_view env_name(std::string_view entry) {
    // Windows keeps per-drive folders as "=C:=C:\..."; the name starts after the first '='.
    const auto eq = entry.find('=', entry.empty() || entry[0] != '=' ? 0 : 1);
    return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// On Windows names compare ignoring ASCII case, so "Path" and "PATH" are one variable; elsewhere
// they are two.
bool same_name(std::string_view a, std::string_view b, Platform platform) {
    if (platform != Platform::windows) return a == b;
    return a.size() == b.size() && files::ascii_lower(a) == files::ascii_lower(b);
}

// Edits a private copy of the environment. set first removes every entry of that name, so
// inherited duplicates collapse into the single appended entry.
class EnvEditor {
  public:
    EnvEditor(const std::vector<std::string>& env, Platform platform)
        : env_(env), platform_(platform) {}

    // The launcher's own value (the first entry of that name), or empty.
    std::string get(std::string_view name) const {
        // Entries without '=' are skipped; the first match wins.
        for (const auto& e : env_)
            if (e.find('=') != std::string::npos && same_name(env_name(e), name, platform_))
                return e.substr(env_name(e).size() + 1);
        return {};
    }

    void remove(std::string_view name) {
        std::erase_if(env_, [&](const std::string& e) {
            return e.find('=') != std::string::npos && same_name(env_name(e), name, platform_);
        });
    }

    void set(std::string_view name, std::string_view value) {
        remove(name);
        env_.push_back(std::string(name) + "=" + std::string(value));
    }

    // Moves the list out: the editor holds nothing afterwards, so it is the last call.
    std::vector<std::string> take() { return std::move(env_); }

  private:
    std::vector<std::string> env_;
    Platform platform_;
};

}  // namespace

// The game folder wins over the launcher's folder, then a build tree beside the launcher, release
// before debug.
std::vector<std::filesystem::path> exe_candidates(const Layout& layout) {
    const auto exe = files::path_from_utf8(EXE_NAME);
    const auto build_out = layout.APP_DIR / ".." / "rozozazoro-recomp" / "out" / "build";
    const std::string platform(BUILD_PLATFORM);
    std::vector<std::filesystem::path> out = {
        layout.GAME_DIR / exe,
        layout.APP_DIR / exe,
        build_out / files::path_from_utf8(platform + "-release") / exe,
        build_out / files::path_from_utf8(platform + "-debug") / exe,
    };
    // Absolute and normalised, so a relative APP_DIR and its ".." segments give one spelling of
    // each path.
    for (auto& p : out) p = files::absolute_path(p).lexically_normal();
    return out;
}

std::optional<std::filesystem::path> find_game_exe(const Layout& layout) {
    for (const auto& candidate : exe_candidates(layout))
        if (files::exists_quietly(candidate)) return candidate;
    return std::nullopt;
}

// At most one "RAWFiles/" prefix is stripped; what is left must pass is_file_name on its own.
bool is_tree_name(std::string_view name) {
    const std::string raw_prefix = std::string(RAWFILES_DIR) + "/";
    if (name.starts_with(raw_prefix)) name.remove_prefix(raw_prefix.size());
    return stfs_extract::is_file_name(name);
}

std::string marker_text(std::size_t count, const std::string& package_file_name,
                        const std::string& digest, const std::vector<WrittenFile>& written,
                        std::string_view line_break) {
    // The name is only shown; a line break in it (a Linux file name may hold one) must not end
    // the line early, or the marker would vouch for nothing.
    std::string name = package_file_name;
    // Bytes 0x80 and above are kept, since the cast makes them large, so UTF-8 names survive; only
    // C0 controls and DEL become '?'.
    std::replace_if(
        name.begin(), name.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }, '?');
    std::string out = std::to_string(count) + " files extracted from " + name;
    out += line_break;
    out += "default.xex sha256: " + digest;
    out += line_break;
    for (const auto& file : written) {
        // The name comes last, so read_marker can take everything after the size's closing space,
        // and names with spaces read back whole.
        out += file.sha256 + " " + std::to_string(file.size) + " " + file.name;
        out += line_break;
    }
    return out;
}

std::optional<std::vector<WrittenFile>> read_marker(const std::filesystem::path& path) {
    std::vector<std::uint8_t> bytes;
    // A missing, non-regular or oversized file yields nothing rather than throwing.
    if (files::read_regular_file(path, MARKER_LIMIT, bytes)) return std::nullopt;
    std::vector<std::string_view> lines;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        // An unended final line rejects the marker. An empty file gives no lines and fails the
        // two-line check below.
        if (end == std::string_view::npos) return std::nullopt;  // every line is ended
        auto line = text.substr(at, end - at);
        // A trailing '\r' is dropped, so markers written with either LINE_BREAK read back the
        // same.
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        at = end + 1;
    }
    // The second line must be the 20-character "default.xex sha256: " prefix followed by exactly
    // 64 characters.
    if (lines.size() < 2 || lines[0].find(" files extracted from ") == std::string_view::npos ||
        !lines[1].starts_with("default.xex sha256: ") || lines[1].size() != 20 + 64)
        return std::nullopt;
    std::vector<WrittenFile> written;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        const auto line = lines[i];
        // Shape: 64 digest characters, a space at 64, the size from 65 up to the next space, then
        // the name. For "<digest> 1024 default.xex" the space is found at 69, giving "1024". A
        // length of 67 is the shortest with one size digit and both spaces.
        const auto space = line.find(' ', 65);
        if (line.size() < 67 || line[64] != ' ' || space == std::string_view::npos)
            return std::nullopt;
        WrittenFile file{std::string(line.substr(space + 1)), 0, std::string(line.substr(0, 64))};
        if (!is_tree_name(file.name) || !is_hex_digest(file.sha256)) return std::nullopt;
        const auto digits = line.substr(65, space - 65);
        // At most 19 digits stays below 10^19, which fits in uint64_t, so the loop below cannot
        // overflow.
        if (digits.empty() || digits.size() > 19 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        for (const char c : digits)
            file.size = file.size * 10 + static_cast<std::uint64_t>(c - '0');
        written.push_back(std::move(file));
    }
    return written;
}

bool is_ready_tree(const Layout& layout, const std::filesystem::path& folder, Markers markers) {
    const auto written = read_marker(folder / layout.EXTRACT_MARKER.filename());
    if (!written) return false;
    std::vector<std::string> needed = {std::string(XEX_NAME)};
    for (const auto name : RAWFILES_NAMES)
        needed.push_back(std::string(RAWFILES_DIR) + "/" + std::string(name));
    // An empty listing means a two-line marker, accepted only when the caller allows it, and then
    // checked by presence alone.
    if (written->empty()) {
        // Two lines, from before markers listed files: the files the game opens by name.
        if (markers != Markers::listing_or_two_lines) return false;
        return std::all_of(needed.begin(), needed.end(), [&](const std::string& name) {
            return files::is_regular_quietly(folder / files::path_from_utf8(name));
        });
    }
    // A listing that omits any needed name fails even if the file is on disk.
    for (const auto& name : needed) {
        if (std::none_of(written->begin(), written->end(),
                         [&](const WrittenFile& f) { return f.name == name; }))
            return false;
    }
    // By folder, each opened once: 10,000 files are some milliseconds.
    const std::string raw_prefix = std::string(RAWFILES_DIR) + "/";
    std::vector<std::string> top, raw;
    std::vector<std::uint64_t> top_sizes, raw_sizes;
    // Names and sizes are pushed together into the same group, so index i of a name list matches
    // index i of its size list.
    for (const auto& f : *written) {
        const bool copy = f.name.starts_with(raw_prefix);
        (copy ? raw : top).push_back(copy ? f.name.substr(raw_prefix.size()) : f.name);
        (copy ? raw_sizes : top_sizes).push_back(f.size);
    }
    // The four-iterator std::equal also requires equal lengths; an entry with no value never
    // equals a listed size.
    const auto match = [](const std::vector<std::optional<std::uint64_t>>& found,
                          const std::vector<std::uint64_t>& listed) {
        return std::equal(found.begin(), found.end(), listed.begin(), listed.end(),
                          [](const auto& on_disk, std::uint64_t size) { return on_disk == size; });
    };
    return match(files::regular_file_sizes(folder, top), top_sizes) &&
           match(files::regular_file_sizes(folder / RAWFILES_DIR, raw), raw_sizes);
}

bool _game_data_present(const Layout& layout) {
    return is_ready_tree(layout, layout.GAME_DATA_DIR, Markers::listing_or_two_lines);
}

LaunchPlan make_launch_plan(const std::filesystem::path& exe, const Layout& layout,
                            const std::vector<std::string>& inherited, Platform platform) {
    LaunchPlan plan;
    // The platform argument, not PLATFORM, selects the mode, so either system's plan can be built
    // anywhere.
    plan.how = platform == Platform::windows ? LaunchPlan::How::spawn : LaunchPlan::How::replace;
    plan.exe = files::absolute_path(exe).lexically_normal();
    plan.working_dir = plan.exe.parent_path();
    const auto saves = files::path_to_utf8(files::absolute_path(layout.SAVES_DIR));
    const auto data = files::path_to_utf8(files::absolute_path(layout.GAME_DATA_DIR));
    plan.argv = {files::path_to_utf8(plan.exe), "--game_data_root", data};

    EnvEditor env(inherited, platform);
    // Each set replaces any inherited value of that name.
    env.set("REX_MNK_MODE", "true");
    env.set("REX_KEYBIND_START", "Return");
    env.set("REX_USER_DATA_ROOT", saves);
    if (platform != Platform::windows) {
        // The executable's folder goes first. For a folder "/g" and an inherited "/usr/lib" the
        // result is "/g:/usr/lib"; with none inherited it is "/g".
        const auto own_ld = env.get("LD_LIBRARY_PATH");
        const auto dir = files::path_to_utf8(plan.working_dir);
        env.set("LD_LIBRARY_PATH", own_ld.empty() ? dir : dir + ":" + own_ld);
        env.remove("ENABLE_VULKAN_RENDERDOC_CAPTURE");
        const auto own_vk = env.get("VK_LOADER_LAYERS_DISABLE");
        constexpr std::string_view layer = "VK_LAYER_RENDERDOC_Capture";
        // The layer is appended after any inherited list, comma-separated, keeping those entries.
        env.set("VK_LOADER_LAYERS_DISABLE",
                own_vk.empty() ? std::string(layer) : own_vk + "," + std::string(layer));
    }
    plan.env = env.take();
    return plan;
}

std::u16string windows_command_line(const std::vector<std::string>& argv) {
    std::u16string line;
    for (std::size_t k = 0; k < argv.size(); ++k) {
        const auto arg = utf8_to_utf16(argv[k]);
        if (k > 0) line += u' ';
        if (k == 0) {
            // The program name is split without backslash rules: quote it whole. Paths hold
            // no quote characters on Windows.
            line += u'"';
            line += arg;
            line += u'"';
            continue;
        }
        // An empty argument is quoted, so it still reaches the child as an argument.
        const bool plain = !arg.empty() && arg.find_first_of(u" \t\n\v\"") == std::u16string::npos;
        if (plain) {
            line += arg;
            continue;
        }
        line += u'"';
        std::size_t backslashes = 0;
        for (char16_t c : arg) {
            if (c == u'\\') {
                ++backslashes;
                continue;
            }
            // Backslashes are literal unless they precede a quote: then each one doubles.
            line.append(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
            backslashes = 0;
            line += c;
        }
        line.append(backslashes * 2, u'\\');  // they precede the closing quote
        line += u'"';
    }
    return line;
}

std::u16string windows_environment_block(const std::vector<std::string>& env) {
    std::vector<std::u16string> entries;
    entries.reserve(env.size());
    for (const auto& e : env) entries.push_back(utf8_to_utf16(e));
    // Only ASCII letters are folded, matching same_name's ASCII rule.
    auto upper = [](char16_t c) {
        return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
    };
    auto name_of = [](const std::u16string& e) {
        const auto eq = e.find(u'=', e.empty() || e[0] != u'=' ? 0 : 1);
        return std::u16string_view(e).substr(0, eq == std::u16string::npos ? e.size() : eq);
    };
    // A stable sort keeps names that differ only in case in their given order.
    std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
        const auto na = name_of(a), nb = name_of(b);
        return std::lexicographical_compare(
            na.begin(), na.end(), nb.begin(), nb.end(),
            [&](char16_t x, char16_t y) { return upper(x) < upper(y); });
    });
    std::u16string block;
    for (const auto& e : entries) {
        block += e;
        block += u'\0';
    }
    // With no entries the block is two NULs; otherwise it is the last entry's NUL plus this one.
    if (entries.empty()) block += u'\0';
    block += u'\0';
    return block;
}

}  // namespace launcher
