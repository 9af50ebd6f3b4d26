#include "game.h"

#include <algorithm>

#include "files/files.h"
#include "game_files.h"
#include "job.h"

namespace launcher {
namespace {

std::string_view env_name(std::string_view entry) {
    // Windows keeps per-drive folders as "=C:=C:\..."; the name starts after the first '='.
    const auto eq = entry.find('=', entry.empty() || entry[0] != '=' ? 0 : 1);
    return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

bool same_name(std::string_view a, std::string_view b, Platform platform) {
    if (platform != Platform::windows) return a == b;
    return a.size() == b.size() && files::ascii_lower(a) == files::ascii_lower(b);
}

class EnvEditor {
  public:
    EnvEditor(const std::vector<std::string>& env, Platform platform)
        : env_(env), platform_(platform) {}

    // The launcher's own value (the first entry of that name), or empty.
    std::string get(std::string_view name) const {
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

    std::vector<std::string> take() { return std::move(env_); }

  private:
    std::vector<std::string> env_;
    Platform platform_;
};

}  // namespace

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
    for (auto& p : out) p = files::absolute_path(p).lexically_normal();
    return out;
}

std::optional<std::filesystem::path> find_game_exe(const Layout& layout) {
    for (const auto& candidate : exe_candidates(layout))
        if (files::exists_quietly(candidate)) return candidate;
    return std::nullopt;
}

bool _game_data_present(const Layout& layout) {
    settle_game_data(layout);
    return is_ready_tree(layout, layout.GAME_DATA_DIR);
}

bool is_ready_tree(const Layout& layout, const std::filesystem::path& folder) {
    if (!files::exists_quietly(folder / layout.EXTRACT_MARKER.filename())) return false;
    if (!files::is_regular_quietly(folder / XEX_NAME)) return false;
    const auto raw = folder / RAWFILES_DIR;
    return std::all_of(RAWFILES_NAMES.begin(), RAWFILES_NAMES.end(), [&](std::string_view name) {
        return files::is_regular_quietly(raw / files::path_from_utf8(name));
    });
}

LaunchPlan make_launch_plan(const std::filesystem::path& exe, const Layout& layout,
                            const std::vector<std::string>& inherited, Platform platform) {
    LaunchPlan plan;
    plan.how = platform == Platform::windows ? LaunchPlan::How::spawn : LaunchPlan::How::replace;
    plan.exe = files::absolute_path(exe).lexically_normal();
    plan.working_dir = plan.exe.parent_path();
    const auto saves = files::path_to_utf8(files::absolute_path(layout.SAVES_DIR));
    const auto data = files::path_to_utf8(files::absolute_path(layout.GAME_DATA_DIR));
    plan.argv = {files::path_to_utf8(plan.exe), "--game_data_root", data};

    EnvEditor env(inherited, platform);
    env.set("REX_MNK_MODE", "true");
    env.set("REX_KEYBIND_START", "Return");
    env.set("REX_USER_DATA_ROOT", saves);
    if (platform != Platform::windows) {
        const auto own_ld = env.get("LD_LIBRARY_PATH");
        const auto dir = files::path_to_utf8(plan.working_dir);
        env.set("LD_LIBRARY_PATH", own_ld.empty() ? dir : dir + ":" + own_ld);
        env.remove("ENABLE_VULKAN_RENDERDOC_CAPTURE");
        const auto own_vk = env.get("VK_LOADER_LAYERS_DISABLE");
        constexpr std::string_view layer = "VK_LAYER_RENDERDOC_Capture";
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
    auto upper = [](char16_t c) {
        return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
    };
    auto name_of = [](const std::u16string& e) {
        const auto eq = e.find(u'=', e.empty() || e[0] != u'=' ? 0 : 1);
        return std::u16string_view(e).substr(0, eq == std::u16string::npos ? e.size() : eq);
    };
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
    if (entries.empty()) block += u'\0';
    block += u'\0';
    return block;
}

}  // namespace launcher
