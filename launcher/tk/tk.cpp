#include "tk.h"

#include <tcl.h>
#include <tk.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>

#include "files/files.h"
#include "launcher/tk/font_warm_up.h"

namespace tk {
namespace {

struct CommandData {
    Command fn;
};

int command_trampoline(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    try {
        Words args;
        args.reserve(static_cast<std::size_t>(objc > 0 ? objc - 1 : 0));
        for (int i = 1; i < objc; ++i) args.emplace_back(Tcl_GetString(objv[i]));
        const std::string result = static_cast<CommandData*>(cd)->fn(args);
        Tcl_SetObjResult(interp, Tcl_NewStringObj(result.data(), static_cast<int>(result.size())));
        return TCL_OK;
    } catch (const std::exception& e) {
        std::cerr << "quarn-oskel-launcher: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "quarn-oskel-launcher: unexpected error in a window action" << std::endl;
    }
    // The action has reported itself; Tcl carries on as if it succeeded.
    Tcl_ResetResult(interp);
    return TCL_OK;
}

void command_delete(ClientData cd) {
    delete static_cast<CommandData*>(cd);
}

struct PostedEvent {
    Tcl_Event header;  // must come first: Tcl frees the event through this pointer
    std::function<void()>* fn;
};

int posted_event_proc(Tcl_Event* ev, int) {
    auto* posted = reinterpret_cast<PostedEvent*>(ev);
    std::unique_ptr<std::function<void()>> fn(posted->fn);
    try {
        (*fn)();
    } catch (const std::exception& e) {
        std::cerr << "quarn-oskel-launcher: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "quarn-oskel-launcher: unexpected error in a posted action" << std::endl;
    }
    return 1;  // handled: Tcl frees the event
}

// Whether this process can open fewer than `needed` files at once. Tk needs three (the display's
// connection and Tcl's notifier pipe); without them they fail with texts that do not say so.
bool few_file_descriptors(std::size_t needed = 3) {
    std::vector<files::UniqueFile> opened(needed);
    for (auto& f : opened) {
        f = files::open_file(".", "r");
        if (!f) return errno == EMFILE || errno == ENFILE;
    }
    return false;
}

// Whether the address space has no room left for what the window takes (its libraries' fonts,
// images and threads together need a few MiB more): their failures then name other things.
bool little_memory(std::size_t room = std::size_t{8} << 20) {
    void* volatile probe = std::malloc(room);  // volatile: never optimised out
    const bool little = probe == nullptr;
    std::free(probe);
    return little;
}

// Tcl/Tk's own text about a start that failed, or about its panic, with the reason in the
// player's words and what to try, where the reason is one of the hard limits; otherwise as it is.
// Only static texts and the buffer: memory may have run out.
void explain_failure(const char* tcl_text, char* out, std::size_t size) {
    const std::string_view text(tcl_text);
    const auto mentions = [&](std::string_view part) { return text.find(part) != text.npos; };
    const char* reason = nullptr;
    const char* advice = nullptr;
    if (mentions("no display name")) {
        reason = "there is no display to show it on";
        advice =
            "Start the launcher from your desktop, or set DISPLAY to your desktop's "
            "display (such as DISPLAY=:0).";
    } else if (few_file_descriptors()) {
        reason = "too few files may be open at once";
        advice =
            "Raise the limit on open files (ulimit -n; 1024 is usual), then start the "
            "launcher again.";
    } else if (mentions("couldn't connect to display")) {
        reason = "the display could not be reached";
        advice =
            "Start the launcher from your desktop, or set DISPLAY to a display that is "
            "running.";
    } else if (mentions("alloc") || mentions("memory") || mentions("thread") || little_memory()) {
        // A thread's stack is the largest single request at start-up.
        reason = "there is not enough memory for it";
    }
    if (!reason) {
        std::snprintf(out, size, "%s", tcl_text);
        return;
    }
    if (!advice)
        advice =
            "Close other programs, or raise the memory limit it was started with "
            "(ulimit -v), then start the launcher again.";
    // One line: Tk's own texts can go on with the script that failed.
    std::size_t first_line = std::min(text.find('\n'), text.size());
    while (first_line > 0 && (text[first_line - 1] == ' ' || text[first_line - 1] == ':'))
        --first_line;
    std::snprintf(out, size, "The launcher's window could not start: %s (%.*s). %s", reason,
                  static_cast<int>(first_line), tcl_text, advice);
}

std::atomic<void (*)(const std::string&)> fatal_report{nullptr};

[[noreturn]] void end_after_panic(const char* format, ...) {
    char tcl_text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(tcl_text, sizeof tcl_text, format, args);
    va_end(args);
    for (char* c = tcl_text; *c; ++c)
        if (*c == '\n' || *c == '\r') *c = ' ';  // one line
    char line[1536];
    explain_failure(tcl_text, line, sizeof line);
    bool reported = false;
    if (auto* report = fatal_report.load()) {
        try {
            report(line);
            reported = true;
        } catch (...) {
        }
    }
    if (!reported) std::fprintf(stderr, "quarn-oskel-launcher: %s\n", line);
    std::fflush(nullptr);
    std::_Exit(1);
}

void find_executable_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Tcl's own panic ends in abort() with a bare line on stderr.
        Tcl_SetPanicProc(end_after_panic);
        // Sets up Tcl's encodings and notifier. Tcl need not know our own path: a bundled
        // library is named to each interpreter instead.
        Tcl_FindExecutable(nullptr);
    });
}

std::string result_of(Tcl_Interp* interp) {
    int len = 0;
    const char* s = Tcl_GetStringFromObj(Tcl_GetObjResult(interp), &len);
    return std::string(s, static_cast<std::size_t>(len));
}

Tcl_Obj* new_obj(std::string_view s) {
    return Tcl_NewStringObj(s.data(), static_cast<int>(s.size()));
}

}  // namespace

Interp::Interp(const std::filesystem::path& library_dir, SystemEncoding encoding,
               std::string_view app_name) {
    find_executable_once();
    // Checked first: the display library would print its own confusing lines on the way.
    if (few_file_descriptors()) {
        const auto text = std::make_error_code(std::errc::too_many_files_open).message();
        char explained[1024];
        explain_failure(text.c_str(), explained, sizeof explained);
        throw TclError(explained);
    }
    interp_ = Tcl_CreateInterp();
    thread_ = Tcl_GetCurrentThread();
    if (!library_dir.empty() && files::is_folder_quietly(library_dir / "tcl8.6") &&
        files::is_folder_quietly(library_dir / "tk8.6")) {
        // Set as interpreter variables, not environment ones, so the game inherits nothing.
        set_var("tcl_library", files::path_to_utf8(library_dir / "tcl8.6"));
        set_var("tk_library", files::path_to_utf8(library_dir / "tk8.6"));
    }
    // Tk takes the application's name, and from it the window class, from argv0.
    if (!app_name.empty()) set_var("argv0", app_name);
    if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK) {
        const std::string msg = result_of(interp_);
        Tcl_DeleteInterp(interp_);
        interp_ = nullptr;
        std::vector<char> explained(msg.size() + 1024);
        explain_failure(msg.c_str(), explained.data(), explained.size());
        throw TclError(explained.data());
    }
    // The font library crashes where memory runs out while it loads fonts: the window starts
    // only with room to spare, and says why otherwise.
    if (little_memory(std::size_t{16} << 20)) {
        Tcl_DeleteInterp(interp_);
        interp_ = nullptr;
        char explained[1024];
        explain_failure("not enough memory for the window's fonts", explained, sizeof explained);
        throw TclError(explained);
    }
    // The font library loads while the window is put together, up to its first text, where it
    // cannot take what Tk needs: with room to spare only. (Started before Tk, a second thread
    // would slow Tk's own start: the C library locks its streams once there is one.)
    if (!few_file_descriptors(32) && !little_memory(std::size_t{96} << 20)) {
        font_warm_up::start();
        fonts_loading_ = true;
    }
    if (encoding == SystemEncoding::utf8) Tcl_SetSystemEncoding(interp_, "utf-8");
    call({"wm", "withdraw", "."});
    // Tk leaves start-up work for idle time (the theme's announcement to "."). Left pending, it
    // runs in whatever event loop comes next, maybe another interpreter's dialog after "." is
    // gone, and fails there. The window is withdrawn, so nothing maps.
    call({"update", "idletasks"});
    // Errors in idle callbacks go to stderr instead of a modal dialog.
    create_command("::launcher::bgerror", [](const Words& args) {
        std::cerr << "quarn-oskel-launcher: " << (args.empty() ? "" : args[0]) << std::endl;
        return std::string();
    });
    call({"interp", "bgerror", "", "::launcher::bgerror"});
    // Tcl's own exit would run static destructors under a live event loop; ending the
    // window is how this program ends.
    create_command("exit", [this](const Words&) {
        if (main_window_exists()) call({"destroy", "."});
        return std::string();
    });
}

Interp::~Interp() {
    if (!interp_) return;
    if (main_window_exists()) call_noexcept({"destroy", "."});
    Tcl_DeleteInterp(interp_);
}

std::string Interp::call(const Words& words) {
    if (fonts_loading_ && std::find(words.begin(), words.end(), "-font") != words.end()) {
        font_warm_up::finish();
        fonts_loading_ = false;
    }
    std::vector<Tcl_Obj*> objs;
    objs.reserve(words.size());
    for (const auto& w : words) {
        objs.push_back(new_obj(w));
        Tcl_IncrRefCount(objs.back());
    }
    const int rc =
        Tcl_EvalObjv(interp_, static_cast<int>(objs.size()), objs.data(), TCL_EVAL_GLOBAL);
    for (auto* o : objs) Tcl_DecrRefCount(o);
    std::string result = result_of(interp_);
    if (rc != TCL_OK) throw TclError(result);
    return result;
}

std::string Interp::call_noexcept(const Words& words) noexcept {
    try {
        return call(words);
    } catch (const std::exception& e) {
        std::cerr << "quarn-oskel-launcher: " << e.what() << std::endl;
    } catch (...) {
    }
    return {};
}

void Interp::create_command(const std::string& name, Command fn) {
    Tcl_CreateObjCommand(interp_, name.c_str(), command_trampoline, new CommandData{std::move(fn)},
                         command_delete);
}

std::string Interp::make_callback(Command fn) {
    std::string name = "::launcher::cb" + std::to_string(++next_callback_);
    create_command(name, std::move(fn));
    return name;
}

std::string Interp::get_var(const std::string& name) const {
    Tcl_Obj* v = Tcl_GetVar2Ex(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY);
    if (!v) return {};
    int len = 0;
    const char* s = Tcl_GetStringFromObj(v, &len);
    return std::string(s, static_cast<std::size_t>(len));
}

void Interp::set_var(const std::string& name, std::string_view value) {
    Tcl_SetVar2Ex(interp_, name.c_str(), nullptr, new_obj(value), TCL_GLOBAL_ONLY);
}

bool Interp::get_bool(const std::string& name) const {
    Tcl_Obj* v = Tcl_GetVar2Ex(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY);
    int b = 0;
    if (!v || Tcl_GetBooleanFromObj(nullptr, v, &b) != TCL_OK) return false;
    return b != 0;
}

bool Interp::main_window_exists() const {
    return interp_ && Tk_MainWindow(interp_) != nullptr;
}

EventQueue Interp::queue() const {
    EventQueue q;
    q.thread_ = thread_;
    return q;
}

void EventQueue::post(std::function<void()> fn) const {
    auto* ev = static_cast<PostedEvent*>(static_cast<void*>(ckalloc(sizeof(PostedEvent))));
    ev->header.proc = posted_event_proc;
    ev->header.nextPtr = nullptr;
    ev->fn = new std::function<void()>(std::move(fn));
    const auto thread = static_cast<Tcl_ThreadId>(thread_);
    Tcl_ThreadQueueEvent(thread, &ev->header, TCL_QUEUE_TAIL);
    Tcl_ThreadAlert(thread);
}

void Interp::main_loop() {
    Tk_MainLoop();
}

void Interp::update() {
    while (Tcl_DoOneEvent(TCL_DONT_WAIT)) {
    }
}

bool Interp::do_pending_event() {
    return Tcl_DoOneEvent(TCL_DONT_WAIT) != 0;
}

void Interp::do_one_event() {
    Tcl_DoOneEvent(0);
}

std::string explain_start_failure(const std::string& text) {
    static constexpr std::string_view EXPLAINED = "The launcher's window could not start: ";
    // Only a limit really reached is named: a font that fails for another reason stays as it is.
    if (text.starts_with(EXPLAINED) || !(few_file_descriptors() || little_memory())) return text;
    std::vector<char> explained(text.size() + 1024);
    explain_failure(text.c_str(), explained.data(), explained.size());
    return explained.data();
}

void on_fatal_error(void (*report)(const std::string& text)) {
    fatal_report.store(report);
}

std::string number(double value) {
    std::ostringstream s;
    s.precision(17);
    s << value;
    return s.str();
}

std::string list(const Words& words) {
    Tcl_Obj* l = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(l);
    for (const auto& w : words) Tcl_ListObjAppendElement(nullptr, l, new_obj(w));
    std::string out = Tcl_GetString(l);
    Tcl_DecrRefCount(l);
    return out;
}

namespace {
constexpr const char* MESSAGE_WRAP = "5i";
// Where scale_dialogs leaves the factor for message_box's wrap width.
constexpr const char* DIALOG_SCALE_VAR = "::launcher::dialog_scale";

// The width Tk's own box wraps its message at, at the dialogs' scale.
int message_wrap_px(Interp& interp) {
    const double base =
        std::atof(interp.call_noexcept({"winfo", "pixels", ".", MESSAGE_WRAP}).c_str());
    double factor = std::atof(interp.get_var(DIALOG_SCALE_VAR).c_str());
    if (factor < 1) factor = 1;
    return static_cast<int>(std::lround(base * factor));
}
}  // namespace

void scale_dialogs(Interp& interp, double factor, double font_factor) {
    if (interp.call_noexcept({"tk", "windowingsystem"}) != "x11" || factor <= 1) return;
    const double before = std::atof(interp.get_var(DIALOG_SCALE_VAR).c_str());
    interp.call_noexcept({"namespace", "eval", "::launcher", ""});
    interp.set_var(DIALOG_SCALE_VAR, number(factor));
    const double applied = before >= 1 ? before : 1;
    // The fonts of Tk's own boxes and chooser, in whole pixels where Xft does not scale them.
    if (font_factor != 1 && before < 1) {
        for (const char* name :
             {"TkDefaultFont", "TkCaptionFont", "TkTextFont", "TkHeadingFont", "TkIconFont",
              "TkMenuFont", "TkSmallCaptionFont", "TkTooltipFont", "TkFixedFont"}) {
            const int size =
                std::atoi(interp.call_noexcept({"font", "configure", name, "-size"}).c_str());
            if (size == 0) continue;
            const double px = size > 0 ? size * 96.0 / 72.0 : -size;
            interp.call_noexcept({"font", "configure", name, "-size",
                                  std::to_string(-std::lround(px * font_factor))});
        }
    }
    // The box's icons are small photos: drawn again at the factor, in quarter steps.
    interp.call_noexcept({"auto_load", "::tk::MessageBox"});
    const long zoom = std::lround(factor * 4), shrink = std::lround(applied * 4);
    if (zoom == shrink) return;
    const std::string images = interp.call_noexcept({"image", "names"});
    for (const char* icon : {"error", "warning", "info", "question"}) {
        const std::string image = std::string("::tk::icons::") + icon;
        if (interp.call_noexcept({"lsearch", "-exact", images, image}) == "-1") continue;
        const std::string original = image + "_1x";
        if (interp.call_noexcept({"info", "commands", original}).empty()) {
            interp.call_noexcept({"image", "create", "photo", original});
            interp.call_noexcept({original, "copy", image});
        }
        const std::string big = interp.call_noexcept({"image", "create", "photo"});
        interp.call_noexcept({big, "copy", original, "-zoom", std::to_string(zoom)});
        interp.call_noexcept({image, "blank"});
        interp.call_noexcept({image, "copy", big, "-subsample", "4", "-shrink"});
        interp.call_noexcept({"image", "delete", big});
    }
}

std::string break_long_words(std::string_view text, int width,
                             const std::function<int(std::string_view)>& measure) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto end = std::min(text.find_first_of(" \t\n", pos), text.size());
        const auto word = text.substr(pos, end - pos);
        if (!word.empty() && measure(word) > width) {
            // Greedy: as many whole pieces (each ending in a separator) as fit on a line.
            std::string line;
            std::size_t start = 0;
            while (start < word.size()) {
                const auto cut = word.find_first_of("/\\", start);
                const auto piece =
                    word.substr(start, cut == std::string_view::npos ? std::string_view::npos
                                                                     : cut + 1 - start);
                if (!line.empty() && measure(line + std::string(piece)) > width) {
                    out += line + "\n";
                    line.clear();
                }
                line += piece;
                start += piece.size();
            }
            out += line;
        } else {
            out += word;
        }
        if (end < text.size()) out += text[end];
        pos = end + 1;
    }
    return out;
}

namespace {

// The lines a label wraps `text` into at `width`; a word wider than a line counts as the lines
// Tk breaks it into, at least.
int wrapped_lines(std::string_view text, int width,
                  const std::function<int(std::string_view)>& measure) {
    int lines = 0;
    std::size_t start = 0;
    for (;;) {
        const auto end = std::min(text.find('\n', start), text.size());
        const auto paragraph = text.substr(start, end - start);
        ++lines;
        std::string line;
        std::size_t pos = 0;
        while (pos <= paragraph.size()) {
            const auto stop = std::min(paragraph.find(' ', pos), paragraph.size());
            const std::string word(paragraph.substr(pos, stop - pos));
            const std::string joined = line.empty() ? word : line + " " + word;
            if (line.empty() || measure(joined) <= width) {
                line = joined;
            } else {
                ++lines;
                line = word;
            }
            if (const int w = measure(line); w > width) {
                lines += (w - 1) / std::max(width, 1);
                line.clear();
            }
            pos = stop + 1;
        }
        if (end >= text.size()) return lines;
        start = end + 1;
    }
}

// The nearest code point boundary at or before `pos`.
std::size_t char_start(std::string_view s, std::size_t pos) {
    while (pos > 0 && pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
    return pos;
}

// The largest n in [0, high] for which fits(n) holds, fits being monotone; 0 when none.
template <typename Fits>
std::size_t largest_fitting(std::size_t high, Fits fits) {
    std::size_t low = 0;
    while (low < high) {
        const std::size_t mid = low + (high - low + 1) / 2;
        if (fits(mid))
            low = mid;
        else
            high = mid - 1;
    }
    return low;
}

constexpr std::string_view ELLIPSIS = "\u2026";

}  // namespace

std::string fit_lines(std::string_view text, int width, int max_lines,
                      const std::function<int(std::string_view)>& measure) {
    const auto broken = [&](std::string_view t) { return break_long_words(t, width, measure); };
    const auto fits = [&](std::string_view t) {
        return wrapped_lines(broken(t), width, measure) <= max_lines;
    };
    if (fits(text)) return broken(text);
    std::string current(text);
    // The longest word with a separator in it is the path.
    std::size_t at = 0, length = 0;
    for (std::size_t pos = 0; pos < current.size();) {
        const auto end = std::min(current.find_first_of(" \n", pos), current.size());
        const auto word = std::string_view(current).substr(pos, end - pos);
        if (word.find_first_of("/\\") != std::string_view::npos && word.size() > length)
            at = pos, length = word.size();
        pos = end + 1;
    }
    if (length > 0) {
        const std::string_view word = std::string_view(current).substr(at, length);
        const auto shortened = [&](std::size_t keep) {
            const auto head = char_start(word, keep / 2);
            const auto tail = char_start(word, word.size() - (keep - keep / 2));
            return current.substr(0, at) + std::string(word.substr(0, head)) +
                   std::string(ELLIPSIS) + std::string(word.substr(tail)) +
                   current.substr(at + length);
        };
        const auto keep =
            largest_fitting(length - 1, [&](std::size_t k) { return fits(shortened(k)); });
        current = shortened(keep);
        if (fits(current)) return broken(current);
    }
    const auto cut = [&](std::size_t n) {
        return current.substr(0, char_start(current, n)) + std::string(ELLIPSIS);
    };
    return broken(
        cut(largest_fitting(current.size(), [&](std::size_t n) { return fits(cut(n)); })));
}

std::string message_box(Interp& interp, std::string_view icon, std::string_view title,
                        std::string_view message) {
    std::string text(message);
    // Tk's own box wraps in the caption font, and breaks a word longer than a line anywhere: at
    // its 3 inches a single folder name of a release can be longer. Ours wraps at 5.
    if (interp.call_noexcept({"tk", "windowingsystem"}) == "x11") {
        interp.call_noexcept(
            {"option", "add", "*Dialog.msg.wrapLength", MESSAGE_WRAP, "userDefault"});
        const int width = message_wrap_px(interp);
        interp.call_noexcept(
            {"option", "add", "*Dialog.msg.wrapLength", std::to_string(width), "userDefault"});
        if (width > 0)
            text = break_long_words(message, width, [&](std::string_view word) {
                return std::atoi(interp
                                     .call_noexcept({"font", "measure", "TkCaptionFont",
                                                     "-displayof", ".", std::string(word)})
                                     .c_str());
            });
    }
    Words words = {"tk_messageBox", "-icon", std::string(icon), "-title", std::string(title),
                   "-message",      text,    "-type",           "ok"};
    if (interp.main_window_exists() && interp.call({"winfo", "ismapped", "."}) == "1") {
        words.push_back("-parent");
        words.push_back(".");
    }
    return interp.call_noexcept(words);
}

std::string get_open_file(Interp& interp, std::string_view title,
                          const std::vector<std::pair<std::string, std::string>>& filetypes,
                          const std::string& initial_dir) {
    Words types;
    for (const auto& [name, pattern] : filetypes) types.push_back(list({name, pattern}));
    Words words = {"tk_getOpenFile",   "-parent",    ".",        "-title",
                   std::string(title), "-filetypes", list(types)};
    if (!initial_dir.empty()) {
        words.push_back("-initialdir");
        words.push_back(initial_dir);
    }
    return interp.call(words);
}

}  // namespace tk
