#include "config.h"

#include <expat.h>

#include <optional>
#include <vector>

#include "files/files.h"
#include "text.h"

namespace launcher {
namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The text of the root's first `package_path` and `auto_play` children: the character data
// before their first child element, as an XML tree reader gives an element's text.
struct ParseState {
    int depth = 0;
    enum class Target { none, package_path, auto_play } collecting = Target::none;
    std::optional<std::string> package_path, auto_play;
};

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char**) {
    auto& st = *static_cast<ParseState*>(user);
    ++st.depth;
    if (st.depth == 2) {
        const std::string_view n(name);
        if (n == "package_path" && !st.package_path) {
            st.package_path.emplace();
            st.collecting = ParseState::Target::package_path;
        } else if (n == "auto_play" && !st.auto_play) {
            st.auto_play.emplace();
            st.collecting = ParseState::Target::auto_play;
        }
    } else if (st.depth > 2) {
        st.collecting = ParseState::Target::none;
    }
}

void XMLCALL on_end(void* user, const XML_Char*) {
    auto& st = *static_cast<ParseState*>(user);
    if (st.depth == 2) st.collecting = ParseState::Target::none;
    --st.depth;
}

void XMLCALL on_text(void* user, const XML_Char* text, int len) {
    auto& st = *static_cast<ParseState*>(user);
    if (st.depth != 2) return;
    const std::string_view t(text, static_cast<std::size_t>(len));
    if (st.collecting == ParseState::Target::package_path) st.package_path->append(t);
    if (st.collecting == ParseState::Target::auto_play) st.auto_play->append(t);
}

void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
}

}  // namespace

Config parse_config(std::string_view bytes) {
    ParseState st;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) return {};
    XML_SetUserData(parser, &st);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    bool ok = true;
    // Feed in slices: XML_Parse takes an int length.
    constexpr std::size_t slice = 1 << 20;
    for (std::size_t pos = 0; ok && pos < bytes.size(); pos += slice) {
        const auto n = std::min(slice, bytes.size() - pos);
        ok = XML_Parse(parser, bytes.data() + pos, static_cast<int>(n), XML_FALSE) == XML_STATUS_OK;
    }
    ok = ok && XML_Parse(parser, nullptr, 0, XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);

    Config cfg;
    if (!ok) return cfg;
    if (st.package_path) cfg.package_path = std::string(trim(*st.package_path));
    if (st.auto_play) {
        const auto v = ascii_lower(trim(*st.auto_play));
        cfg.auto_play = v == "1" || v == "true" || v == "yes" || v == "on";
    }
    return cfg;
}

Config load_config(const Layout& layout) {
    std::vector<std::uint8_t> bytes;
    if (files::read_file(layout.CONFIG_PATH, bytes)) return {};
    return parse_config(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string format_config(const Config& cfg, std::string_view line_break) {
    std::string out = "<?xml version='1.0' encoding='utf-8'?>";
    out += line_break;
    out += "<launcher>";
    out += line_break;
    if (cfg.package_path.empty()) {
        out += "  <package_path />";
    } else {
        out += "  <package_path>";
        append_escaped(out, cfg.package_path);
        out += "</package_path>";
    }
    out += line_break;
    out += cfg.auto_play ? "  <auto_play>true</auto_play>" : "  <auto_play>false</auto_play>";
    out += line_break;
    out += "</launcher>";
    return out;
}

bool xml_can_hold(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto step = decode_utf8(text, i);
        if (!step.code_point) return false;
        const char32_t cp = *step.code_point;
        const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                             (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
        if (!allowed) return false;
        i += step.length;
    }
    return true;
}

void save_config(const Layout& layout, const Config& cfg) {
    if (!xml_can_hold(cfg.package_path))
        throw ConfigError(
            "Settings not saved: the package path holds characters that the settings "
            "file cannot store: " +
            files::path_to_utf8(layout.CONFIG_PATH));
    std::error_code ec;
    std::filesystem::create_directories(layout.DATA_DIR, ec);
    if (ec) throw ConfigError(files::describe(ec, layout.DATA_DIR));
    const auto text = format_config(cfg, IS_WINDOWS ? "\r\n" : "\n");
    if (auto err = files::replace_file_atomically(layout.CONFIG_PATH, text))
        throw ConfigError(files::describe(err, layout.CONFIG_PATH));
}

}  // namespace launcher
