// Building the window: properties, icon, header and the column of widgets.
#include <cmath>
#include <numbers>
#include <sstream>

#include "files/files.h"
#include "launcher/app/app.h"

namespace launcher {
namespace {

constexpr int CONTENT_W = WIN_W - 44;
constexpr int HEADER_H = 96;

std::string str(std::string_view s) {
    return std::string(s);
}

std::array<long, 3> rgb16(tk::Interp& root, std::string_view colour) {
    std::istringstream in(root.call({"winfo", "rgb", ".", str(colour)}));
    std::array<long, 3> c{};
    in >> c[0] >> c[1] >> c[2];
    return c;
}

}  // namespace

std::string _center_geometry(int screen_w, int screen_h) {
    auto floor_div = [](int a, int b) {
        int q = a / b;
        if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
        return q;
    };
    const int x = floor_div(screen_w - WIN_W, 2);
    const int y = floor_div(screen_h - WIN_H, 3);
    // Tk reads "+-41" as an offset of -41 from the left edge.
    return std::to_string(WIN_W) + "x" + std::to_string(WIN_H) + "+" + std::to_string(x) + "+" +
           std::to_string(y);
}

void _center(tk::Interp& root) {
    root.call({"update", "idletasks"});
    const int w = std::stoi(root.call({"winfo", "screenwidth", "."}));
    const int h = std::stoi(root.call({"winfo", "screenheight", "."}));
    root.call({"wm", "geometry", ".", _center_geometry(w, h)});
}

void _hexagon(tk::Interp& root, const std::string& canvas, double cx, double cy, double size,
              std::string_view outline, int width) {
    tk::Words w = {canvas, "create", "polygon"};
    for (int k = 0; k < 6; ++k) {
        const double angle = (60.0 * k - 30.0) * std::numbers::pi / 180.0;
        w.push_back(tk::number(cx + size * std::cos(angle)));
        w.push_back(tk::number(cy + size * std::sin(angle)));
    }
    for (const auto& opt : {"-fill", "", "-smooth", "0", "-outline"}) w.push_back(opt);
    w.push_back(str(outline));
    w.push_back("-width");
    w.push_back(std::to_string(width));
    root.call(w);
}

void LauncherApp::_set_window_icon() {
    icon_image_ = set_launcher_icon(root, layout.ICON_PNG);
}

void LauncherApp::_build_header() {
    header = ".header";
    root.call({"canvas", header, "-width", std::to_string(WIN_W), "-height",
               std::to_string(HEADER_H), "-highlightthickness", "0", "-bd", "0"});
    root.call({"pack", header, "-fill", "x"});
    const auto top = rgb16(root, ui::GOLD_TOP), bot = rgb16(root, ui::GOLD_BOT);
    for (int i = 0; i < HEADER_H; ++i) {
        const double t = i / 95.0;
        char colour[8];
        int ch[3];
        for (int k = 0; k < 3; ++k)
            ch[k] = static_cast<int>((top[k] + (bot[k] - top[k]) * t) / 256);
        std::snprintf(colour, sizeof colour, "#%02x%02x%02x", ch[0], ch[1], ch[2]);
        root.call({header, "create", "line", "0", std::to_string(i), std::to_string(WIN_W),
                   std::to_string(i), "-fill", colour});
    }
    for (auto [cx, cy, size] :
         {std::array<double, 3>{498, 30, 20}, {540, 58, 20}, {498, 86, 20}, {556, 20, 13}})
        _hexagon(root, header, cx, cy, size, ui::HEX_LINE, 2);
    root.call({header, "create", "text", "26", "40", "-anchor", "w", "-text", "Quarn-Oskel",
               "-fill", str(ui::HEAD_TEXT), "-font", ui::font(26, true)});
    root.call({header, "create", "text", "28", "70", "-anchor", "w", "-text", "PC  L A U N C H E R",
               "-fill", str(ui::HEAD_TEXT), "-font", ui::font(10, true)});
}

void LauncherApp::_build_ui() {
    _build_header();
    const std::string col = ".col";
    const std::string bg(ui::BG), muted(ui::MUTED), text(ui::TEXT);
    root.call({"frame", col, "-bg", bg});
    root.call({"pack", col, "-fill", "both", "-expand", "1", "-padx", "22", "-pady", "16 18"});

    root.call({"label", col + ".caption", "-text",
               "YOUR XBLA PACKAGE   \u2014   browse, or type/paste the full path", "-fg", muted,
               "-bg", bg, "-font", ui::font(8, true)});
    root.call({"pack", col + ".caption", "-anchor", "w"});

    const std::string row = col + ".row";
    root.call({"frame", row, "-bg", bg});
    root.call({"pack", row, "-fill", "x", "-pady", "4 14"});
    path_entry = row + ".entry";
    root.call({"entry", path_entry, "-textvariable", PACKAGE_PATH, "-fg", text, "-insertbackground",
               text, "-bg", str(ui::ENTRY_BG), "-relief", "flat", "-highlightthickness", "0",
               "-font", ui::font(10)});
    root.call({"pack", path_entry, "-side", "left", "-fill", "x", "-expand", "1", "-ipady", "6",
               "-padx", "0 8"});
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
    root.call({"bind", path_entry, "<<Paste>>", tk::list({drop_selection})});
    const auto select_all = root.make_callback([this](const tk::Words&) {
        root.call({path_entry, "selection", "range", "0", "end"});
        root.call({path_entry, "icursor", "end"});
        return std::string();
    });
    // "break" keeps the class binding from moving the cursor back to the start.
    for (const char* key : {"<Control-Key-a>", "<Control-Lock-Key-A>"})
        root.call({"bind", path_entry, key, tk::list({select_all}) + "\nbreak"});

    const ui::RoundedButton::Look gold{ui::GOLD, ui::GOLD_HI, ui::GOLD_TEXT};
    auto browse_look = gold;
    browse_look.font_spec = ui::font(10, true);
    browse_btn = std::make_unique<ui::RoundedButton>(
        root, row + ".browse", "Browse", [this] { _browse_package(); }, 96, 34, browse_look);
    root.call({"pack", browse_btn->path(), "-side", "left"});

    extract_btn = std::make_unique<ui::RoundedButton>(
        root, col + ".extract", "Extract Game Data", [this] { _extract_clicked(); }, CONTENT_W, 40,
        gold);
    root.call({"pack", extract_btn->path(), "-fill", "x"});

    progress = std::make_unique<ui::ProgressBar>(root, col + ".progress", CONTENT_W, 8);
    root.call({"pack", progress->path(), "-fill", "x", "-pady", "12 6"});

    status_label = col + ".status";
    root.call({"label", status_label, "-textvariable", STATUS_TEXT, "-fg", muted, "-bg", bg,
               "-font", ui::font(9), "-anchor", "w", "-justify", "left", "-wraplength",
               std::to_string(CONTENT_W)});
    root.call({"pack", status_label, "-fill", "x"});

    root.call({"frame", col + ".sep", "-height", "1", "-bg", str(ui::SEP)});
    root.call({"pack", col + ".sep", "-fill", "x", "-pady", "16"});

    ui::RoundedButton::Look green{ui::GREEN, ui::GREEN_HI, ui::GREEN_TXT, ui::font(14, true)};
    play_btn = std::make_unique<ui::RoundedButton>(
        root, col + ".play", "\u25B6  Play", [this] { _play_clicked(); }, CONTENT_W, 52, green);
    root.call({"pack", play_btn->path(), "-fill", "x"});

    autoplay_check = col + ".autoplay";
    const auto toggle = root.make_callback([this](const tk::Words&) {
        _toggle_autoplay();
        return std::string();
    });
    root.call({"checkbutton", autoplay_check, "-text",
               "  Skip this launcher next time (auto-play once extracted)", "-variable", AUTO_PLAY,
               "-command", tk::list({toggle}), "-fg", text, "-bg", bg, "-activeforeground", text,
               "-activebackground", bg, "-selectcolor", str(ui::ENTRY_BG), "-font", ui::font(9),
               "-anchor", "w",
               // The focus ring takes the place of the inner padding: the same size either way.
               "-highlightthickness", "1", "-highlightcolor", str(ui::GOLD), "-highlightbackground",
               bg, "-padx", "0", "-pady", "0", "-bd", "0", "-cursor", "hand2"});
    root.call({"pack", autoplay_check, "-anchor", "w", "-fill", "x", "-pady", "12 0"});

    root.call({"label", col + ".info", "-text",
               "Game data, saves and config all live in the  RozozAzoro-Data/  folder\n"
               "next to this launcher \u2014 delete it to start fresh.",
               "-fg", muted, "-bg", bg, "-font", ui::font(8), "-justify", "left"});
    root.call({"pack", col + ".info", "-anchor", "w", "-pady", "10 0"});

    exe_status = col + ".exe";
    root.call({"label", exe_status, "-text", "", "-fg", muted, "-bg", bg, "-font", ui::font(8),
               "-justify", "left", "-wraplength", std::to_string(CONTENT_W), "-anchor", "w"});
    root.call({"pack", exe_status, "-anchor", "w", "-fill", "x", "-pady", "6 0"});
}

}  // namespace launcher
