// The checkbox's tick box at the desktop's scale: Tk draws it at one fixed size.
#include <array>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

#include "internal/widgets.h"
#include "widgets.h"

namespace launcher::ui {
namespace {

// Tk's box at 96 dpi, each system's own: in a space SPACE_W x SPACE_H before the text, a square
// of BOX pixels at (BOX_X, BOX_Y) made of RINGS one-pixel frames around a 9 x 9 inside where the
// tick sits. On X11 one frame, dark at the top left and light at the bottom right; on Windows
// a second one inside it, black at the top left and the background at the bottom right.
constexpr bool WINDOWS = PLATFORM == Platform::windows;
constexpr int SPACE_W = 20, SPACE_H = WINDOWS ? 16 : 11, BOX = WINDOWS ? 13 : 11,
              BOX_X = WINDOWS ? 2 : 5, BOX_Y = WINDOWS ? 2 : 0, RINGS = WINDOWS ? 2 : 1, INSIDE = 9;
constexpr std::array<const char*, INSIDE> TICK = {
    ".........",  //
    ".......#.",  //
    "......##.",  //
    ".#...###.",  //
    ".##.###..",  //
    ".#####...",  //
    "..###....",  //
    "...#.....",  //
    ".........",  //
};

std::string hex(const std::array<long, 3>& c) {
    char out[8];
    std::snprintf(out, sizeof out, "#%02lx%02lx%02lx", c[0] >> 8, c[1] >> 8, c[2] >> 8);
    return out;
}

}  // namespace

std::array<std::string, 2> _border_shadows(const std::array<long, 3>& bg) {
    constexpr long MAX = 65535;
    const auto [r, g, b] = bg;
    std::array<long, 3> dark{}, light{};
    // Against a very dark background a darker frame would vanish: it is lightened instead.
    const bool very_dark =
        0.5 * r * r + 1.0 * g * g + 0.28 * b * b < 0.05 * static_cast<double>(MAX) * MAX;
    for (int k = 0; k < 3; ++k) {
        const long c = bg[k];
        dark[k] = very_dark ? (MAX + 3 * c) / 4 : 60 * c / 100;
        light[k] =
            g > MAX * 0.95 ? 90 * c / 100 : std::max(std::min(14 * c / 10, MAX), (MAX + c) / 2);
    }
    return {hex(dark), hex(light)};
}

void scaled_check_indicator(tk::Interp& interp, const std::string& check, const Scale& scale) {
    if (scale.factor <= 1) return;
    const auto option = [&](const char* name) { return interp.call({check, "cget", name}); };
    const auto rgb16 = [&](const std::string& colour) {
        std::istringstream in(interp.call({"winfo", "rgb", check, colour}));
        std::array<long, 3> c{};
        in >> c[0] >> c[1] >> c[2];
        return c;
    };
    const std::string bg = option("-bg"), inside = option("-selectcolor"), tick = option("-fg");
    const auto [dark, light] = _border_shadows(rgb16(bg));
    // Top-left and bottom-right colour of each frame, outermost first.
    const std::array<std::array<std::string, 2>, 2> rings = {{{dark, light}, {"#000000", bg}}};
    const int width = scale.px(SPACE_W), height = scale.px(SPACE_H), box = scale.px(BOX),
              x0 = scale.px(BOX_X), y0 = scale.px(BOX_Y);
    const int frame = std::max(1, scale.px(1)), edge = RINGS * frame, inner = box - 2 * edge;
    // Each pixel of the inside shows the tick's pixel at 96 dpi under its centre: at a whole
    // factor, Tk's own tick enlarged.
    const auto ticked = [&](int x, int y) {
        const int sx = static_cast<int>((x + 0.5) * INSIDE / inner),
                  sy = static_cast<int>((y + 0.5) * INSIDE / inner);
        return TICK[sy][sx] == '#';
    };
    for (const bool on : {false, true}) {
        const std::string image = check + (on ? "_on" : "_off");
        interp.call({"image", "create", "photo", image, "-width", std::to_string(width), "-height",
                     std::to_string(height)});
        // The box is painted here and handed over in one piece: a call per rectangle (and per
        // pixel of the tick) cost more than the rest of the checkbox.
        std::vector<std::vector<std::string>> box_pixels(box, std::vector<std::string>(box));
        const auto fill = [&](const std::string& colour, int x1, int y1, int x2, int y2) {
            for (int y = y1; y < y2; ++y)
                for (int x = x1; x < x2; ++x) box_pixels[y][x] = colour;
        };
        // Lit from the top left, as Tk draws its frames: the light sides first, the dark over
        // them, each frame inside the one before.
        for (int r = 0; r < RINGS; ++r) {
            const int a = r * frame, z = box - r * frame;
            fill(rings[r][1], a, a, z, z);
            fill(rings[r][0], a, a, z - frame, a + frame);
            fill(rings[r][0], a, a, a + frame, z - frame);
        }
        fill(inside, edge, edge, box - edge, box - edge);
        if (on)
            for (int y = 0; y < inner; ++y)
                for (int x = 0; x < inner; ++x)
                    if (ticked(x, y)) fill(tick, edge + x, edge + y, edge + x + 1, edge + y + 1);
        tk::Words rows;
        for (const auto& row : box_pixels) rows.push_back(tk::list(row));
        interp.call({image, "put", tk::list(rows), "-to", std::to_string(x0), std::to_string(y0)});
        interp.call({check, "configure", on ? "-selectimage" : "-image", image});
    }
    // The images take the indicator's place; nothing else of the widget may change when ticked.
    // Without its indicator a ticked checkbutton is drawn sunken, which on Windows moves its
    // content by a pixel: there it is sunken in every state. (No border: nothing shows of it.)
    const std::string relief = WINDOWS ? "sunken" : "flat";
    interp.call({check, "configure", "-compound", "left", "-indicatoron", "0", "-selectcolor", bg,
                 "-relief", relief, "-offrelief", relief, "-overrelief", relief});
}

}  // namespace launcher::ui
