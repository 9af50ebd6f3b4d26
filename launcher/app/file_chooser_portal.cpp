// The desktop portal's file chooser, spoken over D-Bus. libdbus is loaded when first needed, so
// the window program runs where it is missing.
#include "launcher/app/file_chooser_portal.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "files/files.h"
#include "launcher/app/file_chooser_linux.h"
#include "launcher/app/internal/dbus_library.h"
#include "launcher/core/text.h"

namespace launcher::linux_chooser {
namespace {

// The portal's well-known bus name and object path; OpenFile and the Properties.Get for the
// version go here, while Close goes to each request's own path built by request_path.
constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
// FILE_CHOOSER names both the OpenFile method and the property read for the version; REQUEST is
// the interface of the per-request object whose Response signal carries the choice and whose Close
// method takes the chooser down.
constexpr const char* FILE_CHOOSER = "org.freedesktop.portal.FileChooser";
constexpr const char* REQUEST = "org.freedesktop.portal.Request";
// Only the portal's first answers have a deadline (it may be started on demand); the player
// takes the time they need to choose.
constexpr auto ANSWER_DEADLINE = std::chrono::seconds(25);

// Characters a D-Bus address value may hold as they are; the rest is percent-escaped.
std::string escape_address_value(std::string_view value) {
    // Each escaped byte becomes '%' and two lowercase hex digits, high nibble first: a space
    // (0x20) becomes %20, a byte 0xE9 becomes %e9.
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (const char c : value) {
        // Tested as unsigned so that bytes above 127 fall through to escaping and index HEX within
        // its 16 digits.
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
    // A set, non-empty variable is used as it stands, whatever transport it names; an empty one
    // counts as unset.
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
    // Only an absolute runtime folder is used, and only when its bus entry is a socket; otherwise
    // the address is empty and connect gives up before loading libdbus.
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
        const std::string socket = std::string(run) + "/bus";
        // For example /run/user/1000/bus becomes unix:path=/run/user/1000/bus, since every
        // character there passes unescaped.
        if (files::is_socket_quietly(socket)) return "unix:path=" + escape_address_value(socket);
    }
    return {};
}

// Owns one private connection, closed and released in the destructor; conn_ stays null until open
// succeeds, so after a failed open the destructor does nothing.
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
            // Keeps libdbus from ending the process when the bus goes away; the wait loops see the
            // disconnect and report it instead.
            d_.connection_set_exit_on_disconnect(conn_, 0);
            // The hello gives the connection its unique name, which request_path needs; a failed
            // hello undoes the connection so conn_ is null and the reason is reported below.
            if (!d_.bus_register(conn_, &err)) {
                d_.connection_close(conn_);
                d_.connection_unref(conn_);
                conn_ = nullptr;
            }
        }
        // err.message can be null when no error was filled in, hence the placeholder.
        if (!conn_) report(std::string("session bus: ") + (err.message ? err.message : "?"));
        d_.error_free(&err);
        return conn_ != nullptr;
    }
    void* get() const { return conn_; }

  private:
    const DBus& d_;
    void* conn_ = nullptr;
};

// Owns one reference to a message and drops it on destruction; a move hands the reference on and
// leaves the source null, which is how reply returns a popped message out of its loop. A null
// message is allowed and never released.
class Message {
  public:
    Message(const DBus& d, void* msg) : d_(d), msg_(msg) {}
    ~Message() {
        if (msg_) d_.message_unref(msg_);
    }
    Message(Message&& other) noexcept : d_(other.d_), msg_(other.msg_) { other.msg_ = nullptr; }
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
    // Containers are opened outward-in and closed innermost first: entry, then key, then variant,
    // then fill's single value, then both closed in reverse.
    DBusMessageIter entry, variant;
    d.message_iter_open_container(dict, TYPE_DICT_ENTRY, nullptr, &entry);
    d.message_iter_append_basic(&entry, TYPE_STRING, &key);
    d.message_iter_open_container(&entry, TYPE_VARIANT, signature, &variant);
    fill(&variant);
    d.message_iter_close_container(&entry, &variant);
    d.message_iter_close_container(dict, &entry);
}

void append_string(const DBus& d, DBusMessageIter* it, const std::string& s) {
    // libdbus reads a string argument through a pointer to the char pointer, so s must outlive the
    // call.
    const char* p = s.c_str();
    d.message_iter_append_basic(it, TYPE_STRING, &p);
}

// The request's call: OpenFile(parent_window, title, options).
void* open_file_call(const DBus& d, const OpenFileRequest& request, const std::string& parent,
                     const std::string& token) {
    // Null when libdbus could not build the call; the caller's Message then holds null and choose
    // gives nothing.
    void* msg = d.message_new_method_call(PORTAL_NAME, PORTAL_PATH, FILE_CHOOSER, "OpenFile");
    if (!msg) return nullptr;
    DBusMessageIter args, options;
    d.message_iter_init_append(msg, &args);
    // An empty string means no parent window; otherwise the id is sent as an X11 handle, e.g.
    // 3a00007 goes out as x11:3a00007.
    append_string(d, &args, parent.empty() ? std::string() : "x11:" + parent);
    append_string(d, &args, request.title);
    d.message_iter_open_container(&args, TYPE_ARRAY, "{sv}", &options);
    // The token lets the request's object path be known before the reply comes, so its Response
    // can be watched in advance.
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
        // Kind 0 marks the string as a glob pattern rather than a MIME type.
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
            // Adding '\0' makes the string one longer, so the NUL is the last byte sent: /home/a
            // goes out as 8 bytes.
            for (const char c : request.initial_dir + '\0') {
                const auto b = static_cast<unsigned char>(c);
                d.message_iter_append_basic(&bytes, TYPE_BYTE, &b);
            }
            d.message_iter_close_container(v, &bytes);
        });
    }
    // Closing the options array completes the message, so it must come after every append_option
    // above.
    d.message_iter_close_container(&args, &options);
    return msg;
}

// The first URI of a Response signal's results, when it succeeded; nothing when cancelled.
std::optional<std::string> response_uri(const DBus& d, void* msg) {
    // A Response carries (u response, a{sv} results); any other first argument gives nothing.
    DBusMessageIter it;
    if (!d.message_iter_init(msg, &it) || d.message_iter_get_arg_type(&it) != TYPE_UINT32)
        return std::nullopt;
    // Only a response code of 0 counts as success; any other code gives nothing, the same as a
    // cancel.
    std::uint32_t response = 1;
    d.message_iter_get_basic(&it, &response);
    if (response != 0 || !d.message_iter_next(&it) ||
        d.message_iter_get_arg_type(&it) != TYPE_ARRAY)
        return std::nullopt;
    DBusMessageIter dict;
    // Walks the results until the iterator no longer stands on a dict entry, skipping entries
    // whose key is not uris or whose shape is unexpected.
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
        // An empty uris array has no string inside, so that entry is skipped and, failing other
        // entries, the result is nothing.
        if (d.message_iter_get_arg_type(&uris) != TYPE_STRING) continue;
        const char* uri = nullptr;
        d.message_iter_get_basic(&uris, &uri);
        // Only the first URI is taken; OpenFile was not asked for more than one file.
        return std::string(uri);
    }
    return std::nullopt;
}

// The portal's object path for a request from `unique_name` with `token`.
std::string request_path(std::string_view unique_name, const std::string& token) {
    // The sender part is the unique name after its last ':' with dots turned to underscores:
    // ':1.42' with token t gives /org/freedesktop/portal/desktop/request/1_42/t. With no ':' rfind
    // gives npos, npos + 1 wraps to 0, and the whole name is used.
    std::string sender;
    for (const char c : unique_name.substr(unique_name.rfind(':') + 1))
        sender += c == '.' ? '_' : c;
    return "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
}

void watch_response(const DBus& d, void* conn, const std::string& path) {
    // Matches Response signals at this one request path only, so responses to other requests are
    // not routed to this connection.
    const std::string rule = "type='signal',interface='" + std::string(REQUEST) +
                             "',member='Response',path='" + path + "'";
    DBusError err;
    d.error_init(&err);
    d.bus_add_match(conn, rule.c_str(), &err);
    d.error_free(&err);
}

}  // namespace

// Holds the loaded library and the open connection together; connect stores it only after open
// succeeds, so a non-null state_ means a connection was made.
struct Portal::State {
    explicit State(const DBus& lib) : d(lib), conn(lib) {}
    const DBus& d;
    Connection conn;

    // The reply to the call sent with `serial`, while the window keeps running; nothing when
    // the deadline passed, the bus closed or the window was closed.
    std::optional<Message> reply(tk::Interp& root, std::uint32_t serial) {
        // The deadline bounds the whole wait, not each read: with 25 seconds and reads of up to 20
        // ms, the loop gives up after at least 1250 rounds.
        const auto deadline = std::chrono::steady_clock::now() + ANSWER_DEADLINE;
        while (root.main_window_exists()) {
            // Each read blocks for at most 20 ms before Tk's events run, so the window keeps
            // drawing while the portal starts.
            if (!d.connection_read_write(conn.get(), 20) ||
                !d.connection_get_is_connected(conn.get())) {
                report("the session bus closed while waiting for the desktop portal");
                return std::nullopt;
            }
            // Every queued message is popped; any that is not the awaited reply is released as msg
            // leaves scope. An error reply with our serial also ends the wait and is told apart by
            // the caller.
            while (void* raw = d.connection_pop_message(conn.get())) {
                Message msg(d, raw);
                const int type = d.message_get_type(raw);
                if ((type == MESSAGE_METHOD_RETURN || type == MESSAGE_ERROR) &&
                    d.message_get_reply_serial(raw) == serial)
                    return msg;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                report("the desktop portal did not answer");
                return std::nullopt;
            }
            root.update();
        }
        return std::nullopt;
    }

    // Asks the portal to take down the chooser of request `handle`.
    void close_request(const std::string& handle) {
        Message call(d, d.message_new_method_call(PORTAL_NAME, handle.c_str(), REQUEST, "Close"));
        if (call.get() && d.connection_send(conn.get(), call.get(), nullptr))
            d.connection_flush(conn.get());
    }
};

// Defined here, where State is complete, because unique_ptr<State> needs the full type to destroy
// it.
Portal::Portal() = default;
Portal::~Portal() = default;

// The address is checked before libdbus is loaded, and state_ is set only after open succeeds, so
// every later call on a failed Portal returns nothing.
bool Portal::connect() {
    const std::string address = session_bus_address();
    if (address.empty()) return false;
    const DBus* lib = DBus::get();
    if (!lib) return false;
    auto state = std::make_unique<State>(*lib);
    if (!state->conn.open(address)) return false;
    state_ = std::move(state);
    return true;
}

std::optional<unsigned> Portal::file_chooser_version(tk::Interp& root) {
    if (!state_) return std::nullopt;
    const DBus& d = state_->d;
    // Reads the FileChooser interface's version property through the standard Properties.Get call.
    Message call(d, d.message_new_method_call(PORTAL_NAME, PORTAL_PATH,
                                              "org.freedesktop.DBus.Properties", "Get"));
    if (!call.get()) return std::nullopt;
    DBusMessageIter args;
    d.message_iter_init_append(call.get(), &args);
    append_string(d, &args, FILE_CHOOSER);
    append_string(d, &args, "version");
    std::uint32_t serial = 0;
    // The serial libdbus assigns to the call is what reply matches the answer against.
    if (!d.connection_send(state_->conn.get(), call.get(), &serial)) return std::nullopt;
    const auto answer = state_->reply(root, serial);
    if (!answer) return std::nullopt;
    void* raw = answer->get();
    if (d.message_get_type(raw) == MESSAGE_ERROR) {
        const char* name = d.message_get_error_name(raw);
        report(std::string("desktop portal: ") + (name ? name : "error"));
        return std::nullopt;
    }
    DBusMessageIter it, value;
    // A reply of another shape counts as version 0, below PORTAL_VERSION_WITH_FOLDER, so
    // desktop_choose_file then uses the portal only when no tool is installed.
    if (!d.message_iter_init(raw, &it) || d.message_iter_get_arg_type(&it) != TYPE_VARIANT)
        return 0u;
    d.message_iter_recurse(&it, &value);
    if (d.message_iter_get_arg_type(&value) != TYPE_UINT32) return 0u;
    std::uint32_t version = 0;
    d.message_iter_get_basic(&value, &version);
    return version;
}

std::optional<std::string> Portal::choose(tk::Interp& root, const OpenFileRequest& request) {
    if (!state_) return std::nullopt;
    const DBus& d = state_->d;
    void* conn = state_->conn.get();
    // Counts requests in this process so each call gets a fresh token: with pid 1234, the second
    // call's token ends in _1234_2.
    static int requests = 0;
    const std::string token =
        "quarn_oskel_" + std::to_string(::getpid()) + "_" + std::to_string(++requests);
    // Watched before asking, so that an answer that comes at once is not missed.
    std::string handle = request_path(d.bus_get_unique_name(conn), token);
    // handle starts as the predicted path and is replaced below when the OpenFile reply names
    // another.
    watch_response(d, conn, handle);
    // parent_window_id may be empty, which open_file_call sends as no parent.
    Message call(d, open_file_call(d, request, parent_window_id(root), token));
    std::uint32_t serial = 0;
    // Nothing when the call cannot be built or sent, so desktop_choose_file falls through to the
    // tools.
    if (!call.get() || !d.connection_send(conn, call.get(), &serial)) return std::nullopt;

    // Holds the window from here until choose returns, on every path, through its destructor.
    BusyWindow busy(root);
    // Turns true on the OpenFile reply; from then on there is no deadline, and a lost bus gives an
    // empty string, since a chooser was showing, instead of nothing, which would start the next
    // chooser.
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + ANSWER_DEADLINE;
    for (;;) {
        if (!root.main_window_exists()) {
            // The player closed the launcher: its chooser goes with it. Before the portal's
            // answer the request has the path we asked for, and the portal takes our calls in
            // order.
            state_->close_request(handle);
            return std::string();
        }
        if (!d.connection_read_write(conn, 20) || !d.connection_get_is_connected(conn)) {
            report("the session bus closed while the file chooser was open");
            return answered ? std::optional<std::string>(std::string()) : std::nullopt;
        }
        while (void* raw = d.connection_pop_message(conn)) {
            Message msg(d, raw);
            const int type = d.message_get_type(raw);
            // Only the first reply carrying our serial is handled; every other message goes on to
            // the Response test.
            if (!answered && d.message_get_reply_serial(raw) == serial) {
                if (type == MESSAGE_ERROR) {
                    const char* name = d.message_get_error_name(raw);
                    report(std::string("desktop portal: ") + (name ? name : "error"));
                    return std::nullopt;  // no chooser behind the portal: the next chooser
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
                            // A second match rule is added for the returned path; the first stays
                            // in place.
                            handle = path;
                            watch_response(d, conn, handle);
                        }
                    }
                }
            } else if (d.message_is_signal(raw, REQUEST, "Response") && d.message_get_path(raw) &&
                       handle == d.message_get_path(raw)) {
                // Nothing from response_uri means a non-zero response or no URI, both taken as a
                // cancel. A URI with no local path is reported and also gives an empty string, so
                // no tool is tried after it.
                const auto uri = response_uri(d, raw);
                if (!uri) return std::string();  // cancelled
                if (auto path = path_from_file_uri(*uri, Platform::posix)) return *path;
                report("the file chooser gave no local path: " + *uri);
                return std::string();
            }
        }
        // Checked after the queue is emptied, so a reply that came in the last read still counts.
        if (!answered && std::chrono::steady_clock::now() > deadline) {
            report("the desktop portal did not answer");
            return std::nullopt;
        }
        // Runs Tk's pending events between reads, so the window redraws and its closing is seen at
        // the top of the loop.
        root.update();
    }
}

}  // namespace launcher::linux_chooser
