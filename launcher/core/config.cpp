#include "config.h"

#include <expat.h>

#include <optional>
#include <vector>

#include "files/files.h"
#include "text.h"

namespace launcher {
namespace {

// The text of the root's first `package_path` and `auto_play` children: the character data
// before their first child element, as an XML tree reader gives an element's text.
struct ParseState {
    XML_Parser parser = nullptr;
    int depth = 0;
    enum class Target { none, package_path, auto_play } collecting = Target::none;
    std::optional<std::string> package_path, auto_play;
    std::size_t text_seen = 0;
    bool refused = false;
};

// Entities can make a small file expand into gigabytes ("billion laughs"), whatever expat's own
// guard (it has none before 2.4). Real settings declare none; a file that uses them to grow, or
// whose text outgrows any real file, gives the defaults at once.
constexpr int MAX_ENTITY_VALUE = 256;
constexpr std::size_t MAX_TEXT = 4 * MAX_CONFIG_SIZE;

void refuse(ParseState& st) {
    st.refused = true;
    XML_StopParser(st.parser, XML_FALSE);
}

void XMLCALL on_entity(void* user, const XML_Char*, int is_parameter_entity, const XML_Char* value,
                       int value_length, const XML_Char*, const XML_Char*, const XML_Char*,
                       const XML_Char*) {
    auto& st = *static_cast<ParseState*>(user);
    const std::string_view v(value ? value : "",
                             value ? static_cast<std::size_t>(value_length) : 0);
    // No parameter entities, and no entity that refers to another one or is large: the text can
    // then grow at most MAX_ENTITY_VALUE-fold over the file's size, and MAX_TEXT caps it.
    if (is_parameter_entity || v.size() > MAX_ENTITY_VALUE || v.find_first_of("&%") != v.npos)
        refuse(st);
}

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
    st.text_seen += static_cast<std::size_t>(len);
    if (st.text_seen > MAX_TEXT) return refuse(st);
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
    st.parser = parser;
    XML_SetUserData(parser, &st);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    XML_SetEntityDeclHandler(parser, on_entity);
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
    if (!ok || st.refused) return cfg;
    if (st.package_path) cfg.package_path = std::string(trim(*st.package_path));
    if (st.auto_play) {
        const auto v = files::ascii_lower(trim(*st.auto_play));
        cfg.auto_play = v == "1" || v == "true" || v == "yes" || v == "on";
    }
    return cfg;
}

Config load_config(const Layout& layout) {
    try {
        std::vector<std::uint8_t> bytes;
        if (files::read_regular_file(layout.CONFIG_PATH, MAX_CONFIG_SIZE, bytes)) return {};
        return parse_config(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const std::exception&) {
        return {};  // memory ran out: the defaults, as for any other unreadable file
    }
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
    if (const auto ec = files::create_folders(layout.DATA_DIR))
        throw ConfigError(files::describe(ec, layout.DATA_DIR));
    const auto text = format_config(cfg, LINE_BREAK);
    // The rename too: otherwise the old settings can come back after a power cut.
    if (auto err =
            files::replace_file(layout.CONFIG_PATH, text, files::Durability::contents_and_name))
        throw ConfigError(files::describe(err, layout.CONFIG_PATH));
}

}  // namespace launcher
