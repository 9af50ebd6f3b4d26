// Tk asks the display for every colour it uses and waits for each answer: the header's gradient
// about a hundred times, and a photo image's first showing 256 times more (the tick box at a
// scale); its text asks back what colour a pixel is. Each wait is a turn of the display server,
// which on a busy machine costs more than all of the window's drawing. On the usual 24-bit
// true-colour screen, its own colour map gives every colour a fixed pixel that follows from the
// visual alone, and an allocation there changes nothing the display shows: such colours are
// answered here, once the display's own answer for a probe colour has agreed with this one. Every
// other colour map is the X library's, and so is every colour of a display whose answer did not
// agree.
#include <X11/Xlib.h>
#include <dlfcn.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

struct ColourMap {
    Display* display;
    Colormap colormap;
    bool local;  // the probe agreed: answered here
};

std::mutex maps_lock;
std::vector<ColourMap> known_maps;  // each default colour map asked about, per open display

template <typename Fn>
Fn x_library(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using AllocFn = Status (*)(Display*, Colormap, XColor*);

// What a 24-bit true-colour visual makes of `colour`: each channel's top eight bits.
void answer(XColor& colour) {
    const unsigned long r = colour.red >> 8, g = colour.green >> 8, b = colour.blue >> 8;
    colour.red = static_cast<unsigned short>(r * 0x101);
    colour.green = static_cast<unsigned short>(g * 0x101);
    colour.blue = static_cast<unsigned short>(b * 0x101);
    colour.pixel = r << 16 | g << 8 | b;
}

// Whether `colormap` is the default colour map of a screen of `display` with a plain 24-bit
// true-colour visual (eight bits a channel, red highest).
bool plain_true_colour(Display* display, Colormap colormap) {
    for (int s = 0; s < ScreenCount(display); ++s) {
        if (DefaultColormap(display, s) != colormap) continue;
        const Visual* v = DefaultVisual(display, s);
        return v->c_class == TrueColor && DefaultDepth(display, s) == 24 && v->bits_per_rgb == 8 &&
               v->red_mask == 0xff0000 && v->green_mask == 0x00ff00 && v->blue_mask == 0x0000ff;
    }
    return false;
}

// The colour of one of such a visual's pixels.
void colour_of(XColor& colour) {
    colour.red = static_cast<unsigned short>((colour.pixel >> 16 & 0xff) * 0x101);
    colour.green = static_cast<unsigned short>((colour.pixel >> 8 & 0xff) * 0x101);
    colour.blue = static_cast<unsigned short>((colour.pixel & 0xff) * 0x101);
    colour.flags = DoRed | DoGreen | DoBlue;
}

using QueryFn = int (*)(Display*, Colormap, XColor*, int);

// Whether colours of `colormap` are answered here; asks the display about a probe the first time,
// both ways. A probe whose low bits would round up tells truncation from rounding.
bool answered_here(Display* display, Colormap colormap) {
    const auto known = std::find_if(known_maps.begin(), known_maps.end(), [&](const ColourMap& m) {
        return m.display == display && m.colormap == colormap;
    });
    if (known != known_maps.end()) return known->local;
    bool local = false;
    if (plain_true_colour(display, colormap)) {
        XColor probe{}, expected{};
        probe.red = 0x12ff;
        probe.green = 0x3480;
        probe.blue = 0x56c1;
        probe.flags = DoRed | DoGreen | DoBlue;
        expected = probe;
        answer(expected);
        static const AllocFn alloc = x_library<AllocFn>("XAllocColor");
        static const QueryFn query = x_library<QueryFn>("XQueryColors");
        const auto same = [&](const XColor& c) {
            return c.pixel == expected.pixel && c.red == expected.red &&
                   c.green == expected.green && c.blue == expected.blue;
        };
        XColor back{};
        back.pixel = expected.pixel;
        local = alloc && query && alloc(display, colormap, &probe) && same(probe) &&
                query(display, colormap, &back, 1) && same(back);
    }
    known_maps.push_back({display, colormap, local});
    return local;
}

bool is_local(Display* display, Colormap colormap) {
    return std::any_of(known_maps.begin(), known_maps.end(), [&](const ColourMap& m) {
        return m.display == display && m.colormap == colormap && m.local;
    });
}

}  // namespace

extern "C" {

Status XAllocColor(Display* display, Colormap colormap, XColor* colour) {
    static const AllocFn real = x_library<AllocFn>("XAllocColor");
    if (!real) return 0;
    if (display && colour) {
        const std::lock_guard hold(maps_lock);
        if (answered_here(display, colormap)) {
            answer(*colour);
            return 1;
        }
    }
    return real(display, colormap, colour);
}

int XQueryColors(Display* display, Colormap colormap, XColor* colours, int count) {
    if (display && colours && count > 0) {
        const std::lock_guard hold(maps_lock);
        if (answered_here(display, colormap) &&
            std::all_of(colours, colours + count,
                        [](const XColor& c) { return c.pixel <= 0xffffff; })) {
            std::for_each(colours, colours + count, colour_of);
            return 1;
        }
    }
    // Other maps, and pixels the visual does not have: the display answers (with its error).
    static const QueryFn real = x_library<QueryFn>("XQueryColors");
    return real ? real(display, colormap, colours, count) : 0;
}

int XQueryColor(Display* display, Colormap colormap, XColor* colour) {
    return XQueryColors(display, colormap, colour, 1);
}

int XFreeColors(Display* display, Colormap colormap, unsigned long* pixels, int count,
                unsigned long planes) {
    {
        // The display holds none of the colours answered here; a true-colour map's own pixels
        // never run out, so none of its colours needs to go back.
        const std::lock_guard hold(maps_lock);
        if (is_local(display, colormap)) return 1;
    }
    using Fn = int (*)(Display*, Colormap, unsigned long*, int, unsigned long);
    static const Fn real = x_library<Fn>("XFreeColors");
    return real ? real(display, colormap, pixels, count, planes) : 0;
}

int XCloseDisplay(Display* display) {
    {
        // A display opened later may reuse the address: it is asked again.
        const std::lock_guard hold(maps_lock);
        std::erase_if(known_maps, [&](const ColourMap& m) { return m.display == display; });
    }
    using Fn = int (*)(Display*);
    static const Fn real = x_library<Fn>("XCloseDisplay");
    return real ? real(display) : 0;
}

}  // extern "C"
