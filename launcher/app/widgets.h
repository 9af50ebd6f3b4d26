// The two hand-drawn canvas widgets: a rounded button and a rounded progress bar.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "launcher/tk/tk.h"
#include "theme.h"

namespace launcher::ui {

// A Tk font description: family, size in points, and "bold" when asked.
std::string font(int points, bool bold = false);

// The twelve control points of a rounded rectangle, as x, y pairs, for a smoothed polygon.
std::array<double, 24> _round_rect_points(double x1, double y1, double x2, double y2, double r);

class RoundedButton {
  public:
    struct Look {
        std::string_view bg, bg_hover, fg;
        std::string font_spec = font(11, true);
        double radius = 14;
    };

    // A canvas at Tk path `path`; `command` runs on a left press, or Return or Space while it
    // has the keyboard focus, while enabled (may be empty). Tab reaches it while enabled; a
    // ring inside the outline, in the label's colour, shows the focus.
    RoundedButton(tk::Interp& interp, std::string path, const std::string& text,
                  std::function<void()> command, int width, int height, Look look);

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
};

class ProgressBar {
  public:
    ProgressBar(tk::Interp& interp, std::string path, int width, int height = 8);

    // Shows pct (clamped to 0..100); 0 or less hides the fill.
    void set(double pct);
    const std::string& path() const { return path_; }
    const std::string& fill_item() const { return fill_; }

  private:
    tk::Interp& interp_;
    std::string path_;
    int width_, height_;
    double r_;
    std::string fill_;
};

}  // namespace launcher::ui
