// The checkbox's tick box at the desktop's scale: Tk on X11 draws it at one fixed size.
#include <array>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "widgets.h"

namespace launcher::ui {
namespace {

// Tk's box at 96 dpi: 11 pixels square, in a space 20 wide before the text, 5 of them before
// the box; a one-pixel frame around a 9 x 9 inside where the tick sits.
constexpr int SPACE_W = 20, BOX = 11, BOX_X = 5, INSIDE = 9;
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

void _scaled_check_indicator(tk::Interp& interp, const std::string& check, const Scale& scale) {
    if (IS_WINDOWS || scale.factor <= 1) return;
    const auto option = [&](const char* name) { return interp.call({check, "cget", name}); };
    const auto rgb16 = [&](const std::string& colour) {
        std::istringstream in(interp.call({"winfo", "rgb", check, colour}));
        std::array<long, 3> c{};
        in >> c[0] >> c[1] >> c[2];
        return c;
    };
    const std::string bg = option("-bg"), inside = option("-selectcolor"), tick = option("-fg");
    const auto [dark, light] = _border_shadows(rgb16(bg));
    const int width = scale.px(SPACE_W), box = scale.px(BOX), x0 = scale.px(BOX_X);
    const int frame = std::max(1, scale.px(1)), inner = box - 2 * frame;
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
                     std::to_string(box)});
        const auto fill = [&](const std::string& colour, int x1, int y1, int x2, int y2) {
            interp.call({image, "put", colour, "-to", std::to_string(x0 + x1), std::to_string(y1),
                         std::to_string(x0 + x2), std::to_string(y2)});
        };
        // Lit from the top left, as Tk draws its frames: the light side first, the dark over it.
        fill(light, 0, 0, box, box);
        fill(dark, 0, 0, box - frame, frame);
        fill(dark, 0, 0, frame, box - frame);
        fill(inside, frame, frame, box - frame, box - frame);
        if (on)
            for (int y = 0; y < inner; ++y)
                for (int x = 0; x < inner; ++x)
                    if (ticked(x, y))
                        fill(tick, frame + x, frame + y, frame + x + 1, frame + y + 1);
        interp.call({check, "configure", on ? "-selectimage" : "-image", image});
    }
    // The images take the indicator's place; nothing else of the widget may change when ticked.
    interp.call({check, "configure", "-compound", "left", "-indicatoron", "0", "-selectcolor", bg,
                 "-relief", "flat", "-offrelief", "flat", "-overrelief", "flat"});
}

}  // namespace launcher::ui
