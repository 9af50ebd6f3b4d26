// The thin layer over Tcl/Tk's C API: every call is a list of words, never script text.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

typedef struct Tcl_Interp Tcl_Interp;

namespace tk {

// A Tcl error; what() is the interpreter's result.
class TclError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

using Words = std::vector<std::string>;
// A C++ command: gets its arguments (without the command name), returns the Tcl result.
using Command = std::function<std::string(const Words& args)>;

// The GUI thread's event queue: a small value that any thread may keep and post through,
// also after the interpreter itself is gone.
class EventQueue {
  public:
    // Queues `fn` to run on the GUI thread in its event loop, after everything posted before it.
    void post(std::function<void()> fn) const;

  private:
    friend class Interp;
    void* thread_ = nullptr;
};

struct DesktopFacts;

class Interp {
  public:
    // How Tcl reads and writes names given to the system.
    enum class SystemEncoding { locale, utf8 };

    // Starts Tcl and Tk in the order that works. `library_dir`, when it holds tcl8.6/ and
    // tk8.6/ script folders, is used instead of the system's. `app_name`, when given, names
    // the application; its window class is that name with a capital first letter (otherwise
    // "Tk"). The main window is withdrawn before it can map. Throws TclError; where memory,
    // file descriptors or the display were missing, its text says so and what to try.
    explicit Interp(const std::filesystem::path& library_dir = {},
                    SystemEncoding encoding = SystemEncoding::locale,
                    std::string_view app_name = {});
    ~Interp();
    Interp(const Interp&) = delete;
    Interp& operator=(const Interp&) = delete;

    // Runs one command given as words; returns its result. Throws TclError.
    std::string call(const Words& words);
    // Like call, but an error is written to stderr and gives an empty result.
    std::string call_noexcept(const Words& words) noexcept;

    // Registers `fn` as the Tcl command `name`; exceptions never cross into Tcl.
    void create_command(const std::string& name, Command fn);
    // A fresh command name with `fn` behind it, for -command options and bindings.
    std::string make_callback(Command fn);

    // Global variables (the observable values).
    std::string get_var(const std::string& name) const;
    void set_var(const std::string& name, std::string_view value);
    bool get_bool(const std::string& name) const;

    // Whether the main window "." still exists.
    bool main_window_exists() const;
    // Tells the desktop which process and machine the main window belongs to (on X11, as
    // window managers and tests look it up); nothing where the system knows it already.
    void mark_main_window_owner();

    // The queue of this interpreter's thread, for posting from other threads.
    EventQueue queue() const;

    // Runs the event loop until the main window is destroyed.
    void main_loop();

    // Lets Tk process pending idle tasks and events without blocking (tests, placement).
    void update();
    // Waits for and handles one event (benchmarks and tests that wait on the worker).
    void do_one_event();
    // Handles one pending event or idle task without waiting; false when there was none
    // (tests that stop between two postings).
    bool do_pending_event();

  private:
    friend DesktopFacts desktop_facts(Interp& interp);
    Tcl_Interp* interp_ = nullptr;
    void* thread_ = nullptr;
    int next_callback_ = 0;
    bool fonts_loading_ = false;  // the font library loads beside us until the first font
};

// Where Tcl/Tk ends the process itself (it "panics" when memory or file descriptors run out on
// its way, in any thread), `report` gets one line saying why and what to try, and the process
// ends with status 1. Without a `report` the line goes to the standard error stream.
void on_fatal_error(void (*report)(const std::string& text));

// A failure while the window is being set up (a font, a widget), in the same words as a failed
// Tcl/Tk start when memory or file descriptors are short now; any other text unchanged.
std::string explain_start_failure(const std::string& text);

// A number in the form Tcl reads back to the same double.
std::string number(double value);

// A Tcl list of `words`: the one safe way to hand Tk a script (bind, -command).
std::string list(const Words& words);

// `text` with a line break after a path separator wherever a word (a run without white space)
// is wider than `width` by `measure`, so that a long path wraps between its folders instead of
// mid-name. Words that fit, and pieces without a separator, stay as they are.
std::string break_long_words(std::string_view text, int width,
                             const std::function<int(std::string_view)>& measure);

// `text` as break_long_words gives it, made short enough to wrap into at most `max_lines` lines
// of `width` (at spaces, and at line breaks it has): the longest path in it loses its middle to
// an ellipsis first, then the text its end, so that a label never grows past its room.
std::string fit_lines(std::string_view text, int width, int max_lines,
                      const std::function<int(std::string_view)>& measure);

// What the windowing system tells of the desktop's scale.
struct DesktopFacts {
    // X11's Xft.dpi resource, as the desktop set it; empty where it is not set.
    std::string xft_dpi;
    // The GDK_SCALE variable; empty where it is not set.
    std::string gdk_scale;
    // Windows: the dots per inch of the main window's monitor; 0 elsewhere.
    double monitor_dpi = 0;
    // The room for a window's inside on that monitor: its work area less a window's frame
    // where the system tells it; 0 where unknown.
    int room_width = 0, room_height = 0;
    // The work area's top left corner, where a window's frame may start.
    int room_x = 0, room_y = 0;
};
DesktopFacts desktop_facts(Interp& interp);

// From now on, each time the main window moves to a monitor of another dpi (Windows), runs
// `changed` in the event loop with the new monitor's facts and the top-left corner the system
// suggests for the window. Nothing happens elsewhere. One main window at a time.
void on_dpi_change(Interp& interp,
                   std::function<void(const DesktopFacts& facts, int x, int y)> changed);

// Draws Tk's own message boxes (X11) at the window's scale from now on: their wrap width and
// icons `factor` times their 96-dpi size, their fonts `font_factor` times (what Xft does not
// give them already). Nothing where the system draws the boxes itself or at 1.
void scale_dialogs(Interp& interp, double factor, double font_factor);

// Shows a modal message box through the `tk_messageBox` command; returns its answer. Where Tk
// draws the box itself, a long path in `message` wraps at its separators.
std::string message_box(Interp& interp, std::string_view icon, std::string_view title,
                        std::string_view message);

// The file-open dialog through `tk_getOpenFile`, opening in `initial_dir` when that is not
// empty; empty when cancelled.
std::string get_open_file(Interp& interp, std::string_view title,
                          const std::vector<std::pair<std::string, std::string>>& filetypes,
                          const std::string& initial_dir = {});

}  // namespace tk
