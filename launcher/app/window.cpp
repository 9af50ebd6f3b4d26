// Building the window: properties, icon, header and the column of widgets.
#include "launcher/app/internal/window.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <sstream>

#include "files/files.h"
#include "launcher/app/app.h"

namespace launcher {
namespace {

// The bind tag that commits a typed path before a button acts.
constexpr const char* COMMIT_TYPED_TAG = "CommitTypedPath";

// At 96 dpi: the header's height and the space on either side of the column.
constexpr int HEADER_H = 96;
constexpr int SIDE_SPACE = 22;

std::string str(std::string_view s) {
    return std::string(s);
}

std::array<long, 3> rgb16(tk::Interp& root, std::string_view colour) {
    std::istringstream in(root.call({"winfo", "rgb", ".", str(colour)}));
    std::array<long, 3> c{};
    in >> c[0] >> c[1] >> c[2];
    return c;
}

// Makes a widget whose words name its font. Tk first gives a new widget its class's default
// font, a font this window never shows but loads all the same, unless the option database
// names one for it: there it finds the one it is about to be given.
void create_widget(tk::Interp& root, const tk::Words& words) {
    const auto font = std::find(words.begin(), words.end(), "-font");
    if (words.size() > 1 && font != words.end() && font + 1 != words.end())
        root.call(
            {"option", "add", "*" + words[1].substr(1) + ".font", *(font + 1), "interactive"});
    root.call(words);
}

// Wraps a label's text so that the label, its border and padding included, is never wider than
// `width`: wrapped at `width` itself, a full line pushed the label past the column by those.
void wrap_inside(tk::Interp& root, const std::string& label, int width) {
    int inset = 0;
    for (const char* option : {"-borderwidth", "-padx", "-highlightthickness"})
        inset += 2 * std::stoi(
                         root.call({"winfo", "pixels", label, root.call({label, "cget", option})}));
    root.call({label, "configure", "-wraplength", std::to_string(width - inset)});
}

}  // namespace

std::string _center_geometry(int screen_w, int screen_h, int win_w, int win_h) {
    auto floor_div = [](int a, int b) {
        int q = a / b;
        if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
        return q;
    };
    const int x = floor_div(screen_w - win_w, 2);
    const int y = floor_div(screen_h - win_h, 3);
    // Tk reads "+-41" as an offset of -41 from the left edge.
    return std::to_string(win_w) + "x" + std::to_string(win_h) + "+" + std::to_string(x) + "+" +
           std::to_string(y);
}

void _center(tk::Interp& root) {
    root.call({"update", "idletasks"});
    const int w = std::stoi(root.call({"winfo", "screenwidth", "."}));
    const int h = std::stoi(root.call({"winfo", "screenheight", "."}));
    // The window's fixed size at its scale, as the app set it.
    std::istringstream size(root.call({"wm", "minsize", "."}));
    int win_w = WIN_W, win_h = WIN_H;
    size >> win_w >> win_h;
    root.call({"wm", "geometry", ".", _center_geometry(w, h, win_w, win_h)});
}

void _hexagon(tk::Interp& root, const std::string& canvas, double cx, double cy, double size,
              std::string_view outline, double width) {
    tk::Words w = {canvas, "create", "polygon"};
    for (int k = 0; k < 6; ++k) {
        const double angle = (60.0 * k - 30.0) * std::numbers::pi / 180.0;
        w.push_back(tk::number(cx + size * std::cos(angle)));
        w.push_back(tk::number(cy + size * std::sin(angle)));
    }
    for (const auto& opt : {"-fill", "", "-smooth", "0", "-outline"}) w.push_back(opt);
    w.push_back(str(outline));
    w.push_back("-width");
    w.push_back(tk::number(width));
    root.call(w);
}

void LauncherApp::_set_size(std::optional<std::pair<int, int>> at) {
    const auto w = std::to_string(scale_.px(WIN_W)), h = std::to_string(scale_.px(WIN_H));
    std::string geometry = w + "x" + h;
    if (at) geometry += "+" + std::to_string(at->first) + "+" + std::to_string(at->second);
    root.call({"wm", "geometry", ".", geometry});
    // Fixed: the same as its one size.
    root.call({"wm", "minsize", ".", w, h});
    root.call({"wm", "maxsize", ".", w, h});
}

void LauncherApp::_rescale(const ui::Scale& scale, int x, int y) {
    if (!root.main_window_exists()) return;
    const bool extract = extract_btn->enabled(), play = play_btn->enabled(),
               browse = browse_btn->enabled();
    const double pct = progress->value();
    const std::string exe_text = root.call({exe_status, "cget", "-text"}),
                      exe_colour = root.call({exe_status, "cget", "-fg"}),
                      focus = root.call({"focus"});
    root.call({"destroy", header, ".col"});
    extract_btn.reset();
    play_btn.reset();
    browse_btn.reset();
    progress.reset();
    scale_ = scale;
    _set_size(std::pair{x, y});
    _build_ui();
    extract_btn->set_enabled(extract);
    play_btn->set_enabled(play);
    browse_btn->set_enabled(browse);
    progress->set(pct);
    root.call({exe_status, "configure", "-text", exe_text, "-fg", exe_colour});
    // The new widgets keep the old ones' names.
    if (!focus.empty() && root.call({"winfo", "exists", focus}) == "1") root.call({"focus", focus});
}

void LauncherApp::_set_window_icon() {
    icon_image_ = set_launcher_icon(root, layout.ICON_PNG);
}

void LauncherApp::_build_header() {
    const auto& s = scale_;
    header = ".header";
    const int width = s.px(WIN_W), rows = s.px(HEADER_H);
    root.call({"canvas", header, "-width", std::to_string(width), "-height", std::to_string(rows),
               "-highlightthickness", "0", "-bd", "0"});
    root.call({"pack", header, "-fill", "x"});
    const auto top = rgb16(root, ui::GOLD_TOP), bot = rgb16(root, ui::GOLD_BOT);
    for (int i = 0; i < rows; ++i) {
        const double t = i / static_cast<double>(rows - 1);
        char colour[8];
        int ch[3];
        for (int k = 0; k < 3; ++k)
            ch[k] = static_cast<int>((top[k] + (bot[k] - top[k]) * t) / 256);
        std::snprintf(colour, sizeof colour, "#%02x%02x%02x", ch[0], ch[1], ch[2]);
        root.call({header, "create", "line", "0", std::to_string(i), std::to_string(width),
                   std::to_string(i), "-fill", colour});
    }
    for (auto [cx, cy, size] :
         {std::array<double, 3>{498, 30, 20}, {540, 58, 20}, {498, 86, 20}, {556, 20, 13}})
        _hexagon(root, header, s.at(cx), s.at(cy), s.at(size), ui::HEX_LINE, s.at(2));
    root.call({header, "create", "text", tk::number(s.at(26)), tk::number(s.at(40)), "-anchor", "w",
               "-text", "Quarn-Oskel", "-fill", str(ui::HEAD_TEXT), "-font", s.font(26, true)});
    root.call({header, "create", "text", tk::number(s.at(28)), tk::number(s.at(70)), "-anchor", "w",
               "-text", "PC  L A U N C H E R", "-fill", str(ui::HEAD_TEXT), "-font",
               s.font(10, true)});
}

void LauncherApp::_build_ui() {
    _build_header();
    const auto& s = scale_;
    const auto px = [&s](double length) { return std::to_string(s.px(length)); };
    const auto space = [&px](double above, double below) {
        return tk::list({px(above), px(below)});
    };
    // The column's width follows from the window's, so that its parts fill it exactly.
    const int content_w = s.px(WIN_W) - 2 * s.px(SIDE_SPACE);
    const std::string col = ".col";
    const std::string bg(ui::BG), muted(ui::MUTED), text(ui::TEXT);
    root.call({"frame", col, "-bg", bg});
    root.call({"pack", col, "-fill", "both", "-expand", "1", "-padx", px(SIDE_SPACE), "-pady",
               space(16, 18)});

    create_widget(root, {"label", col + ".caption", "-text",
                         "YOUR XBLA PACKAGE   \u2014   browse, or type/paste the full path", "-fg",
                         muted, "-bg", bg, "-font", s.font(8, true)});
    root.call({"pack", col + ".caption", "-anchor", "w"});

    const std::string row = col + ".row";
    root.call({"frame", row, "-bg", bg});
    root.call({"pack", row, "-fill", "x", "-pady", space(4, 14)});
    path_entry = row + ".entry";
    create_widget(root, {"entry", path_entry, "-textvariable", PACKAGE_PATH, "-fg", text,
                         "-insertbackground", text, "-bg", str(ui::ENTRY_BG), "-relief", "flat",
                         "-highlightthickness", "0", "-font", s.font(10)});
    root.call({"pack", path_entry, "-side", "left", "-fill", "x", "-expand", "1", "-ipady", px(6),
               "-padx", tk::list({"0", px(8)})});
    const auto commit = root.make_callback([this](const tk::Words&) {
        _commit_path();
        return std::string();
    });
    root.call({"bind", path_entry, "<Return>", tk::list({commit})});
    root.call({"bind", path_entry, "<FocusOut>", tk::list({commit})});
    // Tk on X11 pastes beside a selection and takes Ctrl+A to the line start; players expect
    // what every other program does: paste replaces, Ctrl+A selects all.
    const auto drop_selection = root.make_callback([this](const tk::Words&) {
        if (root.call({path_entry, "selection", "present"}) == "1")
            root.call({path_entry, "delete", "sel.first", "sel.last"});
        return std::string();
    });
    // A pasted path counts as soon as it is in, as a typed one does on Return: a player who
    // pastes and then clicks Extract would otherwise find it grey and the path unsaved.
    root.call({"bind", path_entry, "<<Paste>>",
               tk::list({drop_selection}) + "\n" + tk::list({"after", "idle", commit})});
    const auto select_all = root.make_callback([this](const tk::Words&) {
        root.call({path_entry, "selection", "range", "0", "end"});
        root.call({path_entry, "icursor", "end"});
        return std::string();
    });
    // "break" keeps the class binding from moving the cursor back to the start.
    for (const char* key : {"<Control-Key-a>", "<Control-Lock-Key-A>"})
        root.call({"bind", path_entry, key, tk::list({select_all}) + "\nbreak"});

    const ui::RoundedButton::Look gold{ui::GOLD,         ui::GOLD_HI, ui::GOLD_TEXT,
                                       s.font(11, true), s.at(14),    s.factor};
    auto browse_look = gold;
    browse_look.font_spec = s.font(10, true);
    browse_btn = std::make_unique<ui::RoundedButton>(
        root, row + ".browse", "Browse", [this] { _browse_package(); }, s.px(96), s.px(34),
        browse_look);
    root.call({"pack", browse_btn->path(), "-side", "left"});

    extract_btn = std::make_unique<ui::RoundedButton>(
        root, col + ".extract", "Extract Game Data", [this] { _extract_clicked(); }, content_w,
        s.px(40), gold);
    root.call({"pack", extract_btn->path(), "-fill", "x"});

    progress = std::make_unique<ui::ProgressBar>(root, col + ".progress", content_w, s.px(8));
    root.call({"pack", progress->path(), "-fill", "x", "-pady", space(12, 6)});

    status_label = col + ".status";
    create_widget(root, {"label", status_label, "-textvariable", STATUS_TEXT, "-fg", muted, "-bg",
                         bg, "-font", s.font(9), "-anchor", "w", "-justify", "left"});
    wrap_inside(root, status_label, content_w);
    root.call({"pack", status_label, "-fill", "x"});

    root.call({"frame", col + ".sep", "-height", px(1), "-bg", str(ui::SEP)});
    root.call({"pack", col + ".sep", "-fill", "x", "-pady", px(16)});

    const ui::RoundedButton::Look green{ui::GREEN,        ui::GREEN_HI, ui::GREEN_TXT,
                                        s.font(14, true), s.at(14),     s.factor};
    play_btn = std::make_unique<ui::RoundedButton>(
        root, col + ".play", "\u25B6  Play", [this] { _play_clicked(); }, content_w, s.px(52),
        green);
    root.call({"pack", play_btn->path(), "-fill", "x"});
    // The buttons never take the focus from the path field, so a path typed and then clicked
    // past would stay uncommitted: a press commits it first, and the button then acts on it.
    const auto commit_typed = root.make_callback([this](const tk::Words&) {
        if (root.call({"focus"}) == path_entry) _commit_path();
        return std::string();
    });
    root.call({"bind", COMMIT_TYPED_TAG, "<ButtonPress-1>", tk::list({commit_typed})});
    for (const auto* b : {browse_btn.get(), extract_btn.get(), play_btn.get()})
        root.call(
            {"bindtags", b->path(),
             root.call({"linsert", root.call({"bindtags", b->path()}), "0", COMMIT_TYPED_TAG})});

    autoplay_check = col + ".autoplay";
    const auto toggle = root.make_callback([this](const tk::Words&) {
        _toggle_autoplay();
        return std::string();
    });
    create_widget(
        root,
        {"checkbutton", autoplay_check, "-text",
         "  Skip this launcher next time (auto-play once extracted)", "-variable", AUTO_PLAY,
         "-command", tk::list({toggle}), "-fg", text, "-bg", bg, "-activeforeground", text,
         "-activebackground", bg, "-selectcolor", str(ui::ENTRY_BG), "-font", s.font(9), "-anchor",
         "w",
         // The focus ring takes the place of the inner padding: the same size either way.
         "-highlightthickness", px(1), "-highlightcolor", str(ui::GOLD), "-highlightbackground", bg,
         "-padx", "0", "-pady", "0", "-bd", "0", "-cursor", "hand2"});
    ui::scaled_check_indicator(root, autoplay_check, s);
    root.call({"pack", autoplay_check, "-anchor", "w", "-fill", "x", "-pady", space(12, 0)});

    create_widget(root, {"label", col + ".info", "-text",
                         "Game data, saves and config all live in the  RozozAzoro-Data/  folder\n"
                         "next to this launcher \u2014 delete it to start fresh.",
                         "-fg", muted, "-bg", bg, "-font", s.font(8), "-justify", "left"});
    root.call({"pack", col + ".info", "-anchor", "w", "-pady", space(10, 0)});

    exe_status = col + ".exe";
    create_widget(root, {"label", exe_status, "-text", "", "-fg", muted, "-bg", bg, "-font",
                         s.font(8), "-justify", "left", "-anchor", "w"});
    wrap_inside(root, exe_status, content_w);
    root.call({"pack", exe_status, "-anchor", "w", "-fill", "x", "-pady", space(6, 0)});
}

}  // namespace launcher
