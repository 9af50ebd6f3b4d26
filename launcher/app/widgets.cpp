/*
 * Builds the launcher's canvas-drawn widgets and their sizing arithmetic through calls on a Tk
 * interpreter. choose_scale turns desktop facts into a Scale, whose px and font methods size the
 * rest. RoundedButton and ProgressBar each make a borderless canvas and draw smoothed polygons
 * from _round_rect_points. They keep the item ids Tk returns so they can reconfigure those items
 * later. RoundedButton registers Tcl callbacks bound to its canvas events and renames them away in
 * its destructor, so it must not outlive the interpreter it holds by reference. ProgressBar keeps
 * its fill hidden until set receives a value above zero.
 */
#include "widgets.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "internal/widgets.h"

namespace launcher::ui {
namespace {

// Tk takes canvas coordinates as separate words, so each of the 24 numbers becomes one word, in x,
// y order.
tk::Words polygon_coords(const std::array<double, 24>& pts) {
    tk::Words out;
    for (double v : pts) out.push_back(tk::number(v));
    return out;
}

// With no highlight ring and no border, drawn shapes reach the canvas edges.
tk::Words canvas_words(const std::string& path, int width, int height) {
    return {"canvas",
            path,
            "-width",
            std::to_string(width),
            "-height",
            std::to_string(height),
            "-bg",
            std::string(BG),
            "-highlightthickness",
            "0",
            "-bd",
            "0"};
}

// Returns the new item's id as Tk answers it. An empty outline leaves only the fill, and -smooth 1
// turns the control points into curves.
std::string create_smooth_polygon(tk::Interp& interp, const std::string& canvas,
                                  const std::array<double, 24>& pts, std::string_view colour) {
    tk::Words w = {canvas, "create", "polygon"};
    for (auto& c : polygon_coords(pts)) w.push_back(std::move(c));
    for (const char* opt : {"-smooth", "1", "-outline", ""}) w.push_back(opt);
    w.push_back("-fill");
    w.push_back(std::string(colour));
    return interp.call(w);
}

// Space between the button's outline and its focus ring, and the ring's line width.
constexpr double FOCUS_INSET = 4;
// Both values are multiplied by the button's look_.scale where they are used.
constexpr double FOCUS_WIDTH = 1.5;

// A desktop's number, when it is one: a finite value above 0, the whole text.
std::optional<double> positive_number(const std::string& text) {
    // std::stod skips leading blanks. Trailing spaces or tabs are allowed, and anything else
    // fails: "1.5 " gives 1.5, while "2x" is rejected. The check !(value > 0) also turns away NaN,
    // 0 and negatives.
    std::size_t used = 0;
    double value = 0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    while (used < text.size() && (text[used] == ' ' || text[used] == '\t')) ++used;
    if (used != text.size() || !std::isfinite(value) || !(value > 0)) return std::nullopt;
    return value;
}

}  // namespace

// Uses a default-constructed Scale.
std::string font(int points, bool bold) {
    return Scale{}.font(points, bold);
}

int Scale::px(double length) const {
    // Rounds to the nearest pixel, halves away from zero: 10 at factor 1.25 gives 12.5, which
    // becomes 13.
    return static_cast<int>(std::lround(length * factor));
}

std::string Scale::font(int points, bool bold) const {
    // Tk takes whole sizes only; a negative size is in pixels.
    tk::Words w = {std::string(UI_FONT),
                   fonts == 1 ? std::to_string(points)
                              : std::to_string(-std::lround(points * 96.0 / 72.0 * fonts))};
    if (bold) w.push_back("bold");
    return tk::list(w);
}

Scale choose_scale(const tk::DesktopFacts& facts, int base_width, int base_height) {
    // GTK reads GDK_SCALE as a whole number.
    const auto gdk = positive_number(facts.gdk_scale);
    const auto xft = positive_number(facts.xft_dpi);
    double desktop = 1, toolkit_fonts = 1;
    // The first known source wins: the monitor's dpi, then Xft.dpi, then GDK_SCALE. A GDK_SCALE of
    // "1.5" is ignored. Xft.dpi "144" sets both desktop and toolkit_fonts to 1.5, while a monitor
    // at 192 dpi gives desktop 2 with toolkit_fonts 1.
    if (facts.monitor_dpi > 0) {
        desktop = facts.monitor_dpi / 96;  // Tk's scaling stays at 96 dpi: fonts get nothing
    } else if (xft) {
        desktop = toolkit_fonts = *xft / 96;
    } else if (gdk && *gdk == std::floor(*gdk)) {
        desktop = *gdk;
    }
    double factor = desktop;
    // The factor never outgrows the room on screen. For example, room 1000×700 with base 600×500
    // caps a factor of 2 at min(1.67, 1.4) = 1.4. It then never drops below 1.
    if (facts.room_width > 0 && facts.room_height > 0)
        factor = std::min({factor, static_cast<double>(facts.room_width) / base_width,
                           static_cast<double>(facts.room_height) / base_height});
    factor = std::max(factor, 1.0);
    // Fonts take factor / toolkit_fonts, so fonts the toolkit already enlarged are not enlarged
    // twice: Xft 144 gives a factor of 1.5 and a font share of 1.
    return {factor, factor / toolkit_fonts};
}

std::array<double, 24> _round_rect_points(double x1, double y1, double x2, double y2, double r) {
    // Three points per corner, clockwise from just right of the top-left corner. Each corner's own
    // point is a control point that smoothing rounds off. For example, (0, 0, 100, 40, 10) starts
    // (10,0), (90,0), (100,0), (100,10).
    return {x1 + r, y1, x2 - r, y1, x2, y1, x2, y1 + r, x2, y2 - r, x2, y2,
            x2 - r, y2, x1 + r, y2, x1, y2, x1, y2 - r, x1, y1 + r, x1, y1};
}

RoundedButton::RoundedButton(tk::Interp& interp, std::string path, const std::string& text,
                             std::function<void()> command, int width, int height, Look look)
    : interp_(interp),
      path_(std::move(path)),
      command_(std::move(command)),
      look_(std::move(look)) {
    interp_.call(canvas_words(path_, width, height));
    // The 2-unit inset, scaled, keeps the outline off the canvas edges.
    const double inset = 2 * look_.scale;
    outline_ = create_smooth_polygon(
        interp_, path_,
        _round_rect_points(inset, inset, width - inset, height - inset, look_.radius), look_.bg);
    label_ =
        interp_.call({path_, "create", "text", tk::number(width / 2), tk::number(height / 2),
                      "-text", text, "-fill", std::string(look_.fg), "-font", look_.font_spec});
    {
        // The ring sits a further FOCUS_INSET inside, scaled. Its radius shrinks by the same
        // amount to stay concentric, but never below inset. It stays hidden until FocusIn.
        const double ring = FOCUS_INSET * look_.scale;
        const double in = inset + ring;
        tk::Words w = {path_, "create", "polygon"};
        for (auto& c : polygon_coords(_round_rect_points(in, in, width - in, height - in,
                                                         std::max(look_.radius - ring, inset))))
            w.push_back(std::move(c));
        for (const char* opt : {"-smooth", "1", "-fill", "", "-state", "hidden", "-width"})
            w.push_back(opt);
        w.push_back(tk::number(FOCUS_WIDTH * look_.scale));
        w.push_back("-outline");
        w.push_back(std::string(look_.fg));
        focus_ = interp_.call(w);
    }
    const auto enter = interp_.make_callback([this](const tk::Words&) {
        // Hover colours change only while enabled, so a disabled button keeps its disabled fill.
        if (enabled_) fill(look_.bg_hover);
        return std::string();
    });
    const auto leave = interp_.make_callback([this](const tk::Words&) {
        if (enabled_) fill(look_.bg);
        return std::string();
    });
    const auto press = interp_.make_callback([this](const tk::Words&) {
        // Mouse press, Return, keypad Enter and space all run command_ here, and only when the
        // button is enabled and a command is set.
        if (enabled_ && command_) command_();
        return std::string();
    });
    interp_.call({"bind", path_, "<Enter>", tk::list({enter})});
    interp_.call({"bind", path_, "<Leave>", tk::list({leave})});
    interp_.call({"bind", path_, "<ButtonPress-1>", tk::list({press})});
    for (const char* key : {"<KeyPress-Return>", "<KeyPress-KP_Enter>", "<KeyPress-space>"})
        interp_.call({"bind", path_, key, tk::list({press})});
    const auto focus_in = interp_.make_callback([this](const tk::Words&) {
        interp_.call({path_, "itemconfigure", focus_, "-state", "normal"});
        return std::string();
    });
    const auto focus_out = interp_.make_callback([this](const tk::Words&) {
        interp_.call({path_, "itemconfigure", focus_, "-state", "hidden"});
        return std::string();
    });
    interp_.call({"bind", path_, "<FocusIn>", tk::list({focus_in})});
    interp_.call({"bind", path_, "<FocusOut>", tk::list({focus_out})});
    // -takefocus 1 lets Tab reach the canvas.
    interp_.call({path_, "configure", "-cursor", "hand2", "-takefocus", "1"});
    // The names are kept so the destructor can delete these Tcl commands.
    callbacks_ = {enter, leave, press, focus_in, focus_out};
}

RoundedButton::~RoundedButton() {
    // Their canvas may go before the window does (a new scale rebuilds the window).
    for (const auto& name : callbacks_) interp_.call_noexcept({"rename", name, ""});
}

void RoundedButton::fill(std::string_view colour) {
    interp_.call({path_, "itemconfigure", outline_, "-fill", std::string(colour)});
}

void RoundedButton::set_enabled(bool enabled) {
    enabled_ = enabled;
    // The fill goes back to the plain colour even if the pointer is over the button; the next
    // Enter restores the hover colour.
    fill(enabled ? look_.bg : DISABLED_BG);
    const std::string fg(enabled ? look_.fg : DISABLED_FG);
    interp_.call({path_, "itemconfigure", label_, "-fill", fg});
    interp_.call({path_, "itemconfigure", focus_, "-outline", fg});
    // Tab passes over a disabled button; one that loses its use while focused keeps the focus.
    interp_.call({path_, "configure", "-cursor", enabled ? "hand2" : "arrow", "-takefocus",
                  enabled ? "1" : "0"});
}

ProgressBar::ProgressBar(tk::Interp& interp, std::string path, int width, int height)
    : interp_(interp), path_(std::move(path)), width_(width), height_(height), r_(height / 2) {
    interp_.call(canvas_words(path_, width, height));
    create_smooth_polygon(interp_, path_, _round_rect_points(0, 0, width_, height_, r_), TROUGH);
    // The fill starts one height wide, its shortest shape.
    fill_ = create_smooth_polygon(interp_, path_, _round_rect_points(0, 0, height_, height_, r_),
                                  BAR_FILL);
    interp_.call({path_, "itemconfigure", fill_, "-state", "hidden"});
}

void ProgressBar::set(double pct) {
    pct = std::clamp(pct, 0.0, 100.0);
    value_ = pct;
    if (!(pct > 0)) {  // also NaN
        interp_.call({path_, "itemconfigure", fill_, "-state", "hidden"});
        return;
    }
    // The fill is never narrower than its height, so the round ends hold: width 300, height 12 at
    // 2% gives 6, raised to 12.
    const double w = std::max<double>(height_, width_ * pct / 100);
    tk::Words w_coords = {path_, "coords", fill_};
    for (auto& c : polygon_coords(_round_rect_points(0, 0, w, height_, r_))) w_coords.push_back(c);
    interp_.call(w_coords);
    interp_.call({path_, "itemconfigure", fill_, "-state", "normal"});
}

}  // namespace launcher::ui
