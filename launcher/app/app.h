// The one application object: wires the window to settings, readiness, launch and extraction.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "launcher/app/widgets.h"
#include "launcher/core/config.h"
#include "launcher/core/layout.h"
#include "launcher/tk/tk.h"

namespace launcher {

// Names crossing into the system are bytes on POSIX disks, whatever the locale says; Windows
// keeps Tcl's own rules (its file calls are wide).
inline constexpr tk::Interp::SystemEncoding TCL_SYSTEM_ENCODING =
    PLATFORM == Platform::windows ? tk::Interp::SystemEncoding::locale
                                  : tk::Interp::SystemEncoding::utf8;

// The window's fixed size in pixels at 96 dpi; the desktop's scale multiplies it.
inline constexpr int WIN_W = 580;
inline constexpr int WIN_H = 520;

// How often a window looks whether another launcher changed its data folder, in ms.
inline constexpr int DISK_POLL_MS = 1500;
// The most lines the status line and the executable line take: the window's height has room
// for these and no more.
inline constexpr int STATUS_LINES = 3;
inline constexpr int EXE_LINES = 2;

// The application's name towards the desktop: its window class is "Quarn-oskel-launcher".
inline constexpr std::string_view APP_NAME = "quarn-oskel-launcher";

// Tk's pixels per point on a 96-dpi screen. The screen's own dpi says nothing of the desktop's
// scale, which the window follows instead (ui::Scale).
inline constexpr double TK_SCALING = 96.0 / 72.0;

// The tests' one way to the window's parts and actions; they define it.
struct AppDoor;

class LauncherApp {
  public:
    // Shows an error when the window is already gone (after a failed process replacement).
    using DialogWithoutWindow =
        std::function<void(const std::string& title, const std::string& message)>;

    // Sets up the withdrawn main window of `root`, loads the settings and builds the widgets
    // showing the disk's state, the keyboard focus on the first button that can act.
    LauncherApp(tk::Interp& root, Layout layout, std::string tested_xex_sha256,
                DialogWithoutWindow dialog_without_window = {});
    ~LauncherApp();
    LauncherApp(const LauncherApp&) = delete;
    LauncherApp& operator=(const LauncherApp&) = delete;

    // Queues changes into the window from any thread, holding no reference to the app itself.
    class Poster {
      public:
        void operator()(std::function<void(LauncherApp&)> fn) const;
        // Queue a change of the status line or the progress bar.
        void _set_status(const std::string& text) const;
        void _set_progress(double pct) const;
        void failure_dialog(const std::string& text) const;

      private:
        friend class LauncherApp;
        std::weak_ptr<LauncherApp*> alive_;
        tk::EventQueue queue_;
    };
    Poster poster() const;

    // The scale the window is drawn at.
    const ui::Scale& scale() const { return scale_; }

    // Whether an extraction job is running (it owns the buttons, the status line and the bar).
    bool job_running() const { return job_running_; }

    // Names of the global Tcl variables behind the observable values.
    static constexpr const char* PACKAGE_PATH = "::package_path";
    static constexpr const char* AUTO_PLAY = "::auto_play";
    static constexpr const char* STATUS_TEXT = "::status_text";

  private:
    friend struct AppDoor;

    void _refresh_state();
    // Refreshes when the data folder changed on disk (another launcher's extraction ended, the
    // folder went), and asks again a moment later.
    void _poll_disk();
    // What the disk looked like at the last refresh, as far as the window shows it.
    std::string _disk_stamp() const;
    // `text` made to take at most `max_lines` lines of the label at Tk path `label`; and shown
    // there.
    std::string _fitted(const std::string& label, const std::string& text, int max_lines);
    void _show_fitted(const std::string& label, const std::string& text, int max_lines);
    // The status line's words for the source at `path`. A stick or a large folder takes long to
    // search, so the search runs off the GUI thread and its answer, kept per path and change
    // stamp, refreshes the window when it comes; meanwhile the plain words stand.
    std::string _source_text(const std::string& path);
    void _search_source(const std::string& path, const std::string& key);
    void _source_found(const std::string& key, const std::string& text);
    void _browse_package();
    void _commit_path();
    void _toggle_autoplay();
    // While auto-play is ticked, says how to get the window back.
    void _show_autoplay_hint();
    void _extract_clicked();
    void _play_clicked();
    bool _launch_game();

    void _set_window_icon();
    // Sizes the window for the current scale; at (x, y) when given.
    void _set_size(std::optional<std::pair<int, int>> at = std::nullopt);
    // Once the window maps: its frame inside the work area, at a smaller scale if need be.
    void _fit_frame();
    // Draws the window again at `scale` (another monitor's dpi), keeping what it shows.
    void _rescale(const ui::Scale& scale, int x, int y);
    void _build_ui();
    void _build_header();
    // Where the file dialog opens: the current path's folder when it exists, else home.
    std::string _browse_folder();
    // A typed, pasted or chosen path made plain: trimmed of white space (line ends too), then
    // of quotes; a `file://` URI's path, "~/" the home folder.
    std::string _plain_path(std::string_view value);
    // Saves the settings; on failure the status line's explanation (the reason also on stderr),
    // else empty.
    std::string _save_settings();
    // Shows a failed save's explanation, unless there is none or a job owns the status line.
    void _show_unsaved(const std::string& text);

    tk::Interp& root;
    const Layout layout;
    Config config;
    ui::Scale scale_;

    std::unique_ptr<ui::RoundedButton> extract_btn, play_btn, browse_btn;
    std::unique_ptr<ui::ProgressBar> progress;
    std::string status_label, exe_status, path_entry, autoplay_check, autoplay_hint, header;

    const std::string tested_xex_sha256_;
    DialogWithoutWindow dialog_without_window_;
    bool job_running_ = false;
    // The last job's refusal of the package at `path`, shown while the field names it.
    struct Refusal {
        std::string path, reason;
    };
    std::optional<Refusal> refusal_;
    std::string disk_stamp_, poll_command_, poll_timer_, status_trace_, fit_frame_command_,
        fit_timer_;
    std::map<std::string, std::string> source_texts_;
    bool source_search_running_ = false;
    // The source whose answer the status line waits for, and the text it was given meanwhile.
    struct SourceWaiting {
        std::string path, key, status;
    };
    std::optional<SourceWaiting> source_waiting_;
    bool mapped_ = false;
    bool refreshed_ = false;  // the first refresh has run
    std::string icon_image_;
    std::shared_ptr<LauncherApp*> alive_;
};

// Places the window centred across and in the upper third, rounding offsets down.
void _center(tk::Interp& root);

// Draws one hexagon outline on `canvas`.
void _hexagon(tk::Interp& root, const std::string& canvas, double cx, double cy, double size,
              std::string_view outline, double width);

// Makes the icon at `icon_png` the icon of every window and message box of `root` from now on;
// the image's name, or empty when there is no usable icon (the system's default stays).
std::string set_launcher_icon(tk::Interp& root, const std::filesystem::path& icon_png);

// Sets `root` to the window's scale, its message boxes included, and returns that scale.
ui::Scale scale_like_window(tk::Interp& root);

// A message box from a fresh interpreter, for when the main window is gone.
void show_error_without_window(const std::string& title, const std::string& message);

}  // namespace launcher
