// The desktop's own file chooser on Linux: the desktop portal over D-Bus, or zenity / kdialog.
// libdbus is loaded when first needed, so the window program runs where it is missing.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>
#include <type_traits>

#include "files/files.h"
#include "launcher/app/file_chooser.h"
#include "launcher/core/text.h"

extern char** environ;

namespace launcher {
namespace {

void report(const std::string& text) {
    std::cerr << "quarn-oskel-launcher: " << text << std::endl;
}

// While another program's chooser is open, the window takes neither clicks nor keys, as under
// Tk's own modal dialog, but keeps drawing.
class BusyWindow {
  public:
    explicit BusyWindow(tk::Interp& root) : root_(root) {
        focus_ = root_.call_noexcept({"focus"});
        root_.call_noexcept({"tk", "busy", "hold", "."});
        // Keys too: Tk's busy window stops only the pointer unless it holds the focus.
        const std::string children = root_.call_noexcept({"winfo", "children", "."});
        const int n = std::atoi(root_.call_noexcept({"llength", children}).c_str());
        for (int i = 0; i < n; ++i) {
            const std::string child = root_.call_noexcept({"lindex", children, std::to_string(i)});
            if (root_.call_noexcept({"winfo", "class", child}) != "Busy") continue;
            root_.call_noexcept({"bind", child, "<KeyPress>", "break"});
            root_.call_noexcept({"focus", child});
        }
    }
    ~BusyWindow() {
        if (!root_.main_window_exists()) return;
        root_.call_noexcept({"tk", "busy", "forget", "."});
        if (!focus_.empty() && root_.call_noexcept({"winfo", "exists", focus_}) == "1")
            root_.call_noexcept({"focus", focus_});
    }
    BusyWindow(const BusyWindow&) = delete;
    BusyWindow& operator=(const BusyWindow&) = delete;

  private:
    tk::Interp& root_;
    std::string focus_;
};

// The X11 window the chooser belongs to, in hexadecimal without "0x"; empty when unknown.
std::string parent_window_id(tk::Interp& root) {
    std::string id = root.call_noexcept({"wm", "frame", "."});
    if (id.rfind("0x", 0) == 0) id.erase(0, 2);
    return id;
}

struct ToolResult {
    enum class Outcome { not_started, chosen, cancelled, failed } outcome;
    std::string path;
};

// A program found on PATH (never the current folder, which an empty entry would name).
std::string find_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate = std::string(dir) + "/" + std::string(name);
        if (files::is_executable_quietly(candidate)) return candidate;
    }
    return {};
}

// Runs `argv` (its first word a full path) as it stands, without a shell, and reads the path
// it prints while the window keeps drawing. Both tools exit 0 on a choice and 1 on cancel.
ToolResult run_tool(tk::Interp& root, const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        report(argv[0] + ": " + std::strerror(errno));
        return {ToolResult::Outcome::not_started, {}};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        report(argv[0] + ": " + std::strerror(rc));
        return {ToolResult::Outcome::not_started, {}};
    }
    std::string printed;
    {
        BusyWindow busy(root);
        for (;;) {
            pollfd p{out[0], POLLIN, 0};
            const int n = ::poll(&p, 1, 20);
            if (n > 0) {
                char buf[4096];
                const ssize_t got = ::read(out[0], buf, sizeof buf);
                if (got > 0)
                    printed.append(buf, static_cast<std::size_t>(got));
                else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                    break;
            } else if (n < 0 && errno != EINTR) {
                break;
            }
            root.update();
        }
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1) return {ToolResult::Outcome::cancelled, {}};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        report(argv[0] + " failed (status " + std::to_string(status) + ")");
        return {ToolResult::Outcome::failed, {}};
    }
    if (!printed.empty() && printed.back() == '\n') printed.pop_back();
    if (printed.empty()) return {ToolResult::Outcome::cancelled, {}};
    return {ToolResult::Outcome::chosen, printed};
}

std::vector<std::string> zenity_arguments(const std::string& program,
                                          const OpenFileRequest& request) {
    // Each value joined to its option: no word can be taken for an option of its own.
    std::vector<std::string> argv = {program, "--file-selection", "--title=" + request.title};
    // A trailing slash opens the folder instead of preselecting a file of that name.
    if (!request.initial_dir.empty()) argv.push_back("--filename=" + request.initial_dir + "/");
    argv.push_back("--file-filter=" + request.filter_name + " | " + request.filter_pattern);
    return argv;
}

std::vector<std::string> kdialog_arguments(const std::string& program,
                                           const OpenFileRequest& request) {
    const std::string start = request.initial_dir.empty() ? "." : request.initial_dir;
    return {program,       "--title",
            request.title, "--getopenfilename",
            start,         request.filter_pattern + "|" + request.filter_name};
}

bool desktop_is_kde() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    std::string_view names = desktop ? desktop : "";
    while (!names.empty()) {
        const auto colon = names.find(':');
        if (names.substr(0, colon) == "KDE") return true;
        names = colon == std::string_view::npos ? std::string_view() : names.substr(colon + 1);
    }
    return false;
}

std::optional<std::string> tool_choose_file(tk::Interp& root, const OpenFileRequest& request) {
    using Builder = std::vector<std::string> (*)(const std::string&, const OpenFileRequest&);
    std::pair<const char*, Builder> tools[] = {{"zenity", zenity_arguments},
                                               {"kdialog", kdialog_arguments}};
    if (desktop_is_kde()) std::swap(tools[0], tools[1]);
    for (const auto& [name, build] : tools) {
        const std::string program = find_program(name);
        if (program.empty()) continue;
        const auto result = run_tool(root, build(program, request));
        switch (result.outcome) {
            case ToolResult::Outcome::not_started:
                continue;
            case ToolResult::Outcome::chosen:
                return result.path;
            case ToolResult::Outcome::cancelled:
            case ToolResult::Outcome::failed:
                return std::string();
        }
    }
    return std::nullopt;
}

// The few libdbus calls used, declared from its documented interface; its objects stay opaque.
using dbus_bool_t = std::uint32_t;
struct DBusError {
    const char* name;
    const char* message;
    unsigned int flags;
    void* padding;
};
// Room for libdbus's iterator, which callers allocate (72 bytes on x86-64).
struct DBusMessageIter {
    alignas(void*) unsigned char storage[128];
};

constexpr int TYPE_ARRAY = 'a', TYPE_BOOLEAN = 'b', TYPE_BYTE = 'y', TYPE_DICT_ENTRY = 'e',
              TYPE_OBJECT_PATH = 'o', TYPE_STRING = 's', TYPE_STRUCT = 'r', TYPE_UINT32 = 'u',
              TYPE_VARIANT = 'v';
constexpr int MESSAGE_METHOD_RETURN = 2, MESSAGE_ERROR = 3;

struct DBus {
    void (*error_init)(DBusError*);
    void (*error_free)(DBusError*);
    void* (*connection_open_private)(const char*, DBusError*);
    void (*connection_set_exit_on_disconnect)(void*, dbus_bool_t);
    void (*connection_close)(void*);
    void (*connection_unref)(void*);
    dbus_bool_t (*connection_send)(void*, void*, std::uint32_t*);
    dbus_bool_t (*connection_read_write)(void*, int);
    void* (*connection_pop_message)(void*);
    dbus_bool_t (*connection_get_is_connected)(void*);
    dbus_bool_t (*bus_register)(void*, DBusError*);
    const char* (*bus_get_unique_name)(void*);
    void (*bus_add_match)(void*, const char*, DBusError*);
    void* (*message_new_method_call)(const char*, const char*, const char*, const char*);
    void (*message_unref)(void*);
    int (*message_get_type)(void*);
    std::uint32_t (*message_get_reply_serial)(void*);
    dbus_bool_t (*message_is_signal)(void*, const char*, const char*);
    const char* (*message_get_path)(void*);
    const char* (*message_get_error_name)(void*);
    void (*message_iter_init_append)(void*, DBusMessageIter*);
    dbus_bool_t (*message_iter_append_basic)(DBusMessageIter*, int, const void*);
    dbus_bool_t (*message_iter_open_container)(DBusMessageIter*, int, const char*,
                                               DBusMessageIter*);
    dbus_bool_t (*message_iter_close_container)(DBusMessageIter*, DBusMessageIter*);
    dbus_bool_t (*message_iter_init)(void*, DBusMessageIter*);
    int (*message_iter_get_arg_type)(DBusMessageIter*);
    void (*message_iter_get_basic)(DBusMessageIter*, void*);
    void (*message_iter_recurse)(DBusMessageIter*, DBusMessageIter*);
    dbus_bool_t (*message_iter_next)(DBusMessageIter*);

    // The library, loaded on first use; null when this system has none.
    static const DBus* get() {
        static const DBus* loaded = load();
        return loaded;
    }

  private:
    static const DBus* load() {
        void* lib = ::dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return nullptr;
        static DBus d;
        bool ok = true;
        const auto bind = [&](auto& fn, const char* name) {
            void* sym = ::dlsym(lib, name);
            if (!sym) ok = false;
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
        };
        bind(d.error_init, "dbus_error_init");
        bind(d.error_free, "dbus_error_free");
        bind(d.connection_open_private, "dbus_connection_open_private");
        bind(d.connection_set_exit_on_disconnect, "dbus_connection_set_exit_on_disconnect");
        bind(d.connection_close, "dbus_connection_close");
        bind(d.connection_unref, "dbus_connection_unref");
        bind(d.connection_send, "dbus_connection_send");
        bind(d.connection_read_write, "dbus_connection_read_write");
        bind(d.connection_pop_message, "dbus_connection_pop_message");
        bind(d.connection_get_is_connected, "dbus_connection_get_is_connected");
        bind(d.bus_register, "dbus_bus_register");
        bind(d.bus_get_unique_name, "dbus_bus_get_unique_name");
        bind(d.bus_add_match, "dbus_bus_add_match");
        bind(d.message_new_method_call, "dbus_message_new_method_call");
        bind(d.message_unref, "dbus_message_unref");
        bind(d.message_get_type, "dbus_message_get_type");
        bind(d.message_get_reply_serial, "dbus_message_get_reply_serial");
        bind(d.message_is_signal, "dbus_message_is_signal");
        bind(d.message_get_path, "dbus_message_get_path");
        bind(d.message_get_error_name, "dbus_message_get_error_name");
        bind(d.message_iter_init_append, "dbus_message_iter_init_append");
        bind(d.message_iter_append_basic, "dbus_message_iter_append_basic");
        bind(d.message_iter_open_container, "dbus_message_iter_open_container");
        bind(d.message_iter_close_container, "dbus_message_iter_close_container");
        bind(d.message_iter_init, "dbus_message_iter_init");
        bind(d.message_iter_get_arg_type, "dbus_message_iter_get_arg_type");
        bind(d.message_iter_get_basic, "dbus_message_iter_get_basic");
        bind(d.message_iter_recurse, "dbus_message_iter_recurse");
        bind(d.message_iter_next, "dbus_message_iter_next");
        if (!ok) {
            ::dlclose(lib);
            return nullptr;
        }
        return &d;
    }
};

// Characters a D-Bus address value may hold as they are; the rest is percent-escaped.
std::string escape_address_value(std::string_view value) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
            std::string_view("-_/.\\*").find(c) != std::string_view::npos) {
            out += c;
        } else {
            out += '%';
            out += HEX[u >> 4];
            out += HEX[u & 15];
        }
    }
    return out;
}

// The session bus as the environment names it, or the per-user socket; never an address that
// would start a bus of its own.
std::string session_bus_address() {
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
        const std::string socket = std::string(run) + "/bus";
        if (files::is_socket_quietly(socket)) return "unix:path=" + escape_address_value(socket);
    }
    return {};
}

class Connection {
  public:
    explicit Connection(const DBus& d) : d_(d) {}
    ~Connection() {
        if (!conn_) return;
        d_.connection_close(conn_);
        d_.connection_unref(conn_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects and says hello to the bus; false with the reason on stderr.
    bool open(const std::string& address) {
        DBusError err;
        d_.error_init(&err);
        conn_ = d_.connection_open_private(address.c_str(), &err);
        if (conn_) {
            d_.connection_set_exit_on_disconnect(conn_, 0);
            if (!d_.bus_register(conn_, &err)) {
                d_.connection_close(conn_);
                d_.connection_unref(conn_);
                conn_ = nullptr;
            }
        }
        if (!conn_) report(std::string("session bus: ") + (err.message ? err.message : "?"));
        d_.error_free(&err);
        return conn_ != nullptr;
    }
    void* get() const { return conn_; }

  private:
    const DBus& d_;
    void* conn_ = nullptr;
};

class Message {
  public:
    Message(const DBus& d, void* msg) : d_(d), msg_(msg) {}
    ~Message() {
        if (msg_) d_.message_unref(msg_);
    }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    void* get() const { return msg_; }

  private:
    const DBus& d_;
    void* msg_;
};

// Appends `fill`'s value as a variant with the given signature under `key` in a{sv}.
template <typename Fill>
void append_option(const DBus& d, DBusMessageIter* dict, const char* key, const char* signature,
                   Fill fill) {
    DBusMessageIter entry, variant;
    d.message_iter_open_container(dict, TYPE_DICT_ENTRY, nullptr, &entry);
    d.message_iter_append_basic(&entry, TYPE_STRING, &key);
    d.message_iter_open_container(&entry, TYPE_VARIANT, signature, &variant);
    fill(&variant);
    d.message_iter_close_container(&entry, &variant);
    d.message_iter_close_container(dict, &entry);
}

void append_string(const DBus& d, DBusMessageIter* it, const std::string& s) {
    const char* p = s.c_str();
    d.message_iter_append_basic(it, TYPE_STRING, &p);
}

// The request's call: OpenFile(parent_window, title, options).
void* open_file_call(const DBus& d, const OpenFileRequest& request, const std::string& parent,
                     const std::string& token) {
    void* msg = d.message_new_method_call("org.freedesktop.portal.Desktop",
                                          "/org/freedesktop/portal/desktop",
                                          "org.freedesktop.portal.FileChooser", "OpenFile");
    if (!msg) return nullptr;
    DBusMessageIter args, options;
    d.message_iter_init_append(msg, &args);
    append_string(d, &args, parent.empty() ? std::string() : "x11:" + parent);
    append_string(d, &args, request.title);
    d.message_iter_open_container(&args, TYPE_ARRAY, "{sv}", &options);
    append_option(d, &options, "handle_token", "s",
                  [&](DBusMessageIter* v) { append_string(d, v, token); });
    append_option(d, &options, "modal", "b", [&](DBusMessageIter* v) {
        const dbus_bool_t yes = 1;
        d.message_iter_append_basic(v, TYPE_BOOLEAN, &yes);
    });
    append_option(d, &options, "filters", "a(sa(us))", [&](DBusMessageIter* v) {
        DBusMessageIter list, filter, patterns, pattern;
        d.message_iter_open_container(v, TYPE_ARRAY, "(sa(us))", &list);
        d.message_iter_open_container(&list, TYPE_STRUCT, nullptr, &filter);
        append_string(d, &filter, request.filter_name);
        d.message_iter_open_container(&filter, TYPE_ARRAY, "(us)", &patterns);
        d.message_iter_open_container(&patterns, TYPE_STRUCT, nullptr, &pattern);
        const std::uint32_t glob = 0;
        d.message_iter_append_basic(&pattern, TYPE_UINT32, &glob);
        append_string(d, &pattern, request.filter_pattern);
        d.message_iter_close_container(&patterns, &pattern);
        d.message_iter_close_container(&filter, &patterns);
        d.message_iter_close_container(&list, &filter);
        d.message_iter_close_container(v, &list);
    });
    if (!request.initial_dir.empty()) {
        // The folder as bytes with their terminating NUL, as the portal wants it.
        append_option(d, &options, "current_folder", "ay", [&](DBusMessageIter* v) {
            DBusMessageIter bytes;
            d.message_iter_open_container(v, TYPE_ARRAY, "y", &bytes);
            for (const char c : request.initial_dir + '\0') {
                const auto b = static_cast<unsigned char>(c);
                d.message_iter_append_basic(&bytes, TYPE_BYTE, &b);
            }
            d.message_iter_close_container(v, &bytes);
        });
    }
    d.message_iter_close_container(&args, &options);
    return msg;
}

// The first URI of a Response signal's results, when it succeeded; nothing when cancelled.
std::optional<std::string> response_uri(const DBus& d, void* msg) {
    DBusMessageIter it;
    if (!d.message_iter_init(msg, &it) || d.message_iter_get_arg_type(&it) != TYPE_UINT32)
        return std::nullopt;
    std::uint32_t response = 1;
    d.message_iter_get_basic(&it, &response);
    if (response != 0 || !d.message_iter_next(&it) ||
        d.message_iter_get_arg_type(&it) != TYPE_ARRAY)
        return std::nullopt;
    DBusMessageIter dict;
    for (d.message_iter_recurse(&it, &dict); d.message_iter_get_arg_type(&dict) == TYPE_DICT_ENTRY;
         d.message_iter_next(&dict)) {
        DBusMessageIter entry, variant, uris;
        d.message_iter_recurse(&dict, &entry);
        if (d.message_iter_get_arg_type(&entry) != TYPE_STRING) continue;
        const char* key = nullptr;
        d.message_iter_get_basic(&entry, &key);
        if (std::string_view(key) != "uris" || !d.message_iter_next(&entry)) continue;
        d.message_iter_recurse(&entry, &variant);
        if (d.message_iter_get_arg_type(&variant) != TYPE_ARRAY) continue;
        d.message_iter_recurse(&variant, &uris);
        if (d.message_iter_get_arg_type(&uris) != TYPE_STRING) continue;
        const char* uri = nullptr;
        d.message_iter_get_basic(&uris, &uri);
        return std::string(uri);
    }
    return std::nullopt;
}

// The portal's object path for a request from `unique_name` with `token`.
std::string request_path(std::string_view unique_name, const std::string& token) {
    std::string sender;
    for (const char c : unique_name.substr(unique_name.rfind(':') + 1))
        sender += c == '.' ? '_' : c;
    return "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
}

void watch_response(const DBus& d, void* conn, const std::string& path) {
    const std::string rule =
        "type='signal',interface='org.freedesktop.portal.Request',member='Response',path='" + path +
        "'";
    DBusError err;
    d.error_init(&err);
    d.bus_add_match(conn, rule.c_str(), &err);
    d.error_free(&err);
}

std::optional<std::string> portal_choose_file(tk::Interp& root, const OpenFileRequest& request) {
    const std::string address = session_bus_address();
    if (address.empty()) return std::nullopt;
    const DBus* lib = DBus::get();
    if (!lib) return std::nullopt;
    const DBus& d = *lib;
    Connection conn(d);
    if (!conn.open(address)) return std::nullopt;
    static int requests = 0;
    const std::string token =
        "quarn_oskel_" + std::to_string(::getpid()) + "_" + std::to_string(++requests);
    // Watched before asking, so that an answer that comes at once is not missed.
    std::string handle = request_path(d.bus_get_unique_name(conn.get()), token);
    watch_response(d, conn.get(), handle);
    Message call(d, open_file_call(d, request, parent_window_id(root), token));
    std::uint32_t serial = 0;
    if (!call.get() || !d.connection_send(conn.get(), call.get(), &serial)) return std::nullopt;

    BusyWindow busy(root);
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    for (;;) {
        if (!d.connection_read_write(conn.get(), 20) ||
            !d.connection_get_is_connected(conn.get())) {
            report("the session bus closed while the file chooser was open");
            return answered ? std::optional<std::string>(std::string()) : std::nullopt;
        }
        while (void* raw = d.connection_pop_message(conn.get())) {
            Message msg(d, raw);
            const int type = d.message_get_type(raw);
            if (!answered && d.message_get_reply_serial(raw) == serial) {
                if (type == MESSAGE_ERROR) {
                    const char* name = d.message_get_error_name(raw);
                    report(std::string("desktop portal: ") + (name ? name : "error"));
                    return std::nullopt;  // no portal here: the next chooser
                }
                if (type == MESSAGE_METHOD_RETURN) {
                    answered = true;
                    DBusMessageIter it;
                    if (d.message_iter_init(raw, &it) &&
                        d.message_iter_get_arg_type(&it) == TYPE_OBJECT_PATH) {
                        const char* path = nullptr;
                        d.message_iter_get_basic(&it, &path);
                        // Older portals chose the path themselves.
                        if (handle != path) {
                            handle = path;
                            watch_response(d, conn.get(), handle);
                        }
                    }
                }
            } else if (d.message_is_signal(raw, "org.freedesktop.portal.Request", "Response") &&
                       d.message_get_path(raw) && handle == d.message_get_path(raw)) {
                const auto uri = response_uri(d, raw);
                if (!uri) return std::string();  // cancelled
                if (auto path = path_from_file_uri(*uri, false)) return *path;
                report("the file chooser gave no local path: " + *uri);
                return std::string();
            }
        }
        // Only the portal's first answer has a deadline: the player takes the time they need.
        if (!answered && std::chrono::steady_clock::now() > deadline) {
            report("the desktop portal did not answer");
            return std::nullopt;
        }
        root.update();
    }
}

}  // namespace

std::optional<std::string> _desktop_choose_file(tk::Interp& root, const OpenFileRequest& request) {
    if (auto chosen = portal_choose_file(root, request)) return chosen;
    return tool_choose_file(root, request);
}

}  // namespace launcher
