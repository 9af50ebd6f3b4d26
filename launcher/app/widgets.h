// The two hand-drawn canvas widgets: a rounded button and a rounded progress bar.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "launcher/tk/tk.h"
#include "theme.h"

namespace launcher::ui {

// A Tk font description: family, size in points, and "bold" when asked.
std::string font(int points, bool bold = false);

// How the window follows the desktop's scale: every length and every font is `factor` times
// its figure at 96 dpi.
struct Scale {
    double factor = 1;
    // What font sizes still need on top of what the toolkit already gives them of the desktop's
    // scale (Xft applies its dpi to every font on X11).
    double fonts = 1;

    // A length in whole pixels, rounded to the nearest.
    int px(double length) const;
    // A length where fractions of a pixel serve (canvas drawing).
    double at(double length) const { return length * factor; }
    // The font of `points` at 96 dpi, at this scale: in points as given where the toolkit scales
    // it already, else in whole pixels.
    std::string font(int points, bool bold = false) const;
};

// The scale for a window of `base_width` x `base_height` at 96 dpi: the desktop's own factor
// (on X11 Xft.dpi / 96, else GDK_SCALE, else 1; on Windows the monitor's dpi / 96), made small
// enough for the window to fit its room, never below 1.
Scale choose_scale(const tk::DesktopFacts& facts, int base_width, int base_height);

// At a scale above 1, where Tk draws a checkbutton's tick box at one fixed size, gives the
// checkbutton at Tk path `check` images of that box drawn at the scale in Tk's own shape and
// colours (frame from -bg, inside -selectcolor, tick -fg) in the box's place.
void scaled_check_indicator(tk::Interp& interp, const std::string& check, const Scale& scale);
class RoundedButton {
  public:
    struct Look {
        std::string_view bg, bg_hover, fg;
        std::string font_spec = font(11, true);
        double radius = 14;
        // The scale of the outline's inset and of the focus ring.
        double scale = 1;
    };

    // A canvas at Tk path `path`; `command` runs on a left press, or Return or Space while it
    // has the keyboard focus, while enabled (may be empty). Tab reaches it while enabled; a
    // ring inside the outline, in the label's colour, shows the focus.
    RoundedButton(tk::Interp& interp, std::string path, const std::string& text,
                  std::function<void()> command, int width, int height, Look look);
    ~RoundedButton();
    RoundedButton(const RoundedButton&) = delete;
    RoundedButton& operator=(const RoundedButton&) = delete;

    // Switches between enabled and disabled look, cursor and behaviour.
    void set_enabled(bool enabled);
    bool enabled() const { return enabled_; }
    const std::string& path() const { return path_; }
    const std::string& outline_item() const { return outline_; }
    const std::string& label_item() const { return label_; }
    const std::string& focus_item() const { return focus_; }

  private:
    void fill(std::string_view colour);

    tk::Interp& interp_;
    std::string path_;
    std::function<void()> command_;
    Look look_;
    bool enabled_ = true;
    std::string outline_, label_, focus_;
    std::vector<std::string> callbacks_;
};

class ProgressBar {
  public:
    ProgressBar(tk::Interp& interp, std::string path, int width, int height = 8);

    // Shows pct (clamped to 0..100); 0 or less hides the fill.
    void set(double pct);
    // The percentage last shown.
    double value() const { return value_; }
    const std::string& path() const { return path_; }
    const std::string& fill_item() const { return fill_; }

  private:
    tk::Interp& interp_;
    std::string path_;
    int width_, height_;
    double r_;
    double value_ = 0;
    std::string fill_;
};

}  // namespace launcher::ui
