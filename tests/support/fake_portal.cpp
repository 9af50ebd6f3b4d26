// A stand-in desktop portal for the file chooser tests: owns the portal's name on the session
// bus, tells its file chooser's VERSION as often as asked, answers one OpenFile call and exits.
//   fake_portal RECORD VERSION choose URI   answers with URI
//   fake_portal RECORD VERSION cancel       the player cancelled
//   fake_portal RECORD VERSION fail         the call fails, as where no chooser backend exists
//   fake_portal RECORD VERSION hold         no answer until the caller closes the request
// RECORD gets the call's arguments, one "name=value" a line, and "closed" once the request is
// closed. "ready" on stdout once the name is owned.
#include <dbus/dbus.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Copies the value, because libdbus's string belongs to the message and lives only as long as it
// does.
std::string read_string(DBusMessageIter* it) {
    const char* s = "";
    dbus_message_iter_get_basic(it, &s);
    return s;
}

// Writes the option's value; filters as NAME:PATTERN,... and byte arrays as text.
std::string option_value(DBusMessageIter* variant) {
    // The variant's inner signature picks the format: strings as they are, booleans as
    // "true"/"false", byte arrays byte by byte, and filter lists flattened.
    DBusMessageIter inner;
    dbus_message_iter_recurse(variant, &inner);
    // libdbus allocates the signature; it is copied, then freed with dbus_free.
    char* signature = dbus_message_iter_get_signature(&inner);
    const std::string sig = signature;
    dbus_free(signature);
    if (sig == "s") return read_string(&inner);
    if (sig == "b") {
        dbus_bool_t b = 0;
        dbus_message_iter_get_basic(&inner, &b);
        return b ? "true" : "false";
    }
    std::string out;
    if (sig == "ay") {
        DBusMessageIter bytes;
        for (dbus_message_iter_recurse(&inner, &bytes);
             dbus_message_iter_get_arg_type(&bytes) == DBUS_TYPE_BYTE;
             dbus_message_iter_next(&bytes)) {
            unsigned char c = 0;
            dbus_message_iter_get_basic(&bytes, &c);
            out += c ? static_cast<char>(c) : '|';  // the terminating NUL shows as "|"
        }
        return out;
    }
    if (sig == "a(sa(us))") {
        DBusMessageIter filters, filter, patterns, pattern;
        for (dbus_message_iter_recurse(&inner, &filters);
             dbus_message_iter_get_arg_type(&filters) == DBUS_TYPE_STRUCT;
             dbus_message_iter_next(&filters)) {
            dbus_message_iter_recurse(&filters, &filter);
            out += read_string(&filter) + ":";
            dbus_message_iter_next(&filter);
            for (dbus_message_iter_recurse(&filter, &patterns);
                 dbus_message_iter_get_arg_type(&patterns) == DBUS_TYPE_STRUCT;
                 dbus_message_iter_next(&patterns)) {
                dbus_message_iter_recurse(&patterns, &pattern);
                dbus_uint32_t kind = 9;
                dbus_message_iter_get_basic(&pattern, &kind);
                dbus_message_iter_next(&pattern);
                out += std::to_string(kind) + "/" + read_string(&pattern) + ",";
            }
        }
        return out;
    }
    // Any other type is recorded by its signature alone, such as "<u>".
    return "<" + sig + ">";
}

// Answers a Properties.Get of the file chooser's version.
void answer_version(DBusConnection* conn, DBusMessage* msg, dbus_uint32_t version) {
    // Sends the version as a uint32 variant whatever interface or property was asked for.
    DBusMessage* reply = dbus_message_new_method_return(msg);
    DBusMessageIter out, variant;
    dbus_message_iter_init_append(reply, &out);
    dbus_message_iter_open_container(&out, DBUS_TYPE_VARIANT, "u", &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, &version);
    dbus_message_iter_close_container(&out, &variant);
    dbus_connection_send(conn, reply, nullptr);
    dbus_message_unref(reply);
}

}  // namespace

// Fewer than three arguments exits with 2; a VERSION that is not a number makes stoul throw and
// ends the program.
int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const auto version = static_cast<dbus_uint32_t>(std::stoul(argv[2]));
    const std::string mode = argv[3];
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* conn = dbus_bus_get(DBUS_BUS_SESSION, &err);
    if (!conn) return 1;
    // DO_NOT_QUEUE makes the request fail at once, with exit 1, when another process owns the
    // name, instead of waiting in line.
    if (dbus_bus_request_name(conn, "org.freedesktop.portal.Desktop", DBUS_NAME_FLAG_DO_NOT_QUEUE,
                              &err) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
        return 1;
    // Flushed at once so a test reading the pipe sees it without waiting for the buffer to fill.
    std::printf("ready\n");
    std::fflush(stdout);
    // When the queue is empty, waits up to 1000 ms for bus traffic; read_write returns false once
    // the connection is gone, and the program exits with 1.
    for (;;) {
        DBusMessage* msg = dbus_connection_pop_message(conn);
        if (!msg) {
            if (!dbus_connection_read_write(conn, 1000)) return 1;
            continue;
        }
        if (dbus_message_is_method_call(msg, "org.freedesktop.DBus.Properties", "Get")) {
            answer_version(conn, msg, version);
            dbus_message_unref(msg);
            continue;
        }
        // Anything other than Get and OpenFile is dropped without a reply.
        if (!dbus_message_is_method_call(msg, "org.freedesktop.portal.FileChooser", "OpenFile")) {
            dbus_message_unref(msg);
            continue;
        }
        // The record is truncated on each OpenFile. The arguments are read in order: parent
        // window, title, then the options dictionary.
        std::ofstream record(argv[1]);
        DBusMessageIter it, options, entry;
        dbus_message_iter_init(msg, &it);
        record << "parent_window=" << read_string(&it) << "\n";
        dbus_message_iter_next(&it);
        record << "title=" << read_string(&it) << "\n";
        dbus_message_iter_next(&it);
        std::string token;
        for (dbus_message_iter_recurse(&it, &options);
             dbus_message_iter_get_arg_type(&options) == DBUS_TYPE_DICT_ENTRY;
             dbus_message_iter_next(&options)) {
            dbus_message_iter_recurse(&options, &entry);
            const std::string key = read_string(&entry);
            dbus_message_iter_next(&entry);
            const std::string value = option_value(&entry);
            if (key == "handle_token") token = value;
            record << key << "=" << value << "\n";
        }
        record.close();
        // Flushed before exiting so the error reply actually leaves.
        if (mode == "fail") {
            DBusMessage* error = dbus_message_new_error(
                msg, "org.freedesktop.DBus.Error.UnknownMethod", "no file chooser here");
            dbus_connection_send(conn, error, nullptr);
            dbus_connection_flush(conn);
            return 0;
        }
        // The unique name ":1.42" becomes "1_42"; with token "t" the handle is
        // ".../request/1_42/t", the path the caller expects its Response on.
        std::string sender = dbus_message_get_sender(msg) + 1;  // without the ':'
        for (auto& c : sender)
            if (c == '.') c = '_';
        const std::string handle =
            "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
        // The method reply carries the handle and goes out before any Response signal.
        DBusMessage* reply = dbus_message_new_method_return(msg);
        const char* handle_c = handle.c_str();
        dbus_message_append_args(reply, DBUS_TYPE_OBJECT_PATH, &handle_c, DBUS_TYPE_INVALID);
        dbus_connection_send(conn, reply, nullptr);
        // Every other message is dropped here, Properties.Get included, and the Close itself gets
        // no reply.
        if (mode == "hold") {
            // The dialog stays up until its caller takes it down.
            for (;;) {
                DBusMessage* next = dbus_connection_pop_message(conn);
                if (!next) {
                    if (!dbus_connection_read_write(conn, 1000)) return 1;
                    continue;
                }
                const bool closed =
                    dbus_message_is_method_call(next, "org.freedesktop.portal.Request", "Close") &&
                    handle == dbus_message_get_path(next);
                dbus_message_unref(next);
                if (closed) {
                    std::ofstream(argv[1], std::ios::app) << "closed\n";
                    return 0;
                }
            }
        }
        DBusMessage* signal =
            dbus_message_new_signal(handle.c_str(), "org.freedesktop.portal.Request", "Response");
        DBusMessageIter out, results, result, value, uris;
        dbus_message_iter_init_append(signal, &out);
        // Only "choose" answers 0; "cancel", and any unknown mode, answers 1.
        const dbus_uint32_t response = mode == "choose" ? 0 : 1;
        dbus_message_iter_append_basic(&out, DBUS_TYPE_UINT32, &response);
        dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "{sv}", &results);
        // The results dictionary gets a one-entry "uris" list only for "choose" with a URI given;
        // otherwise it stays empty.
        if (mode == "choose" && argc > 4) {
            const char* key = "uris";
            const char* uri = argv[4];
            dbus_message_iter_open_container(&results, DBUS_TYPE_DICT_ENTRY, nullptr, &result);
            dbus_message_iter_append_basic(&result, DBUS_TYPE_STRING, &key);
            dbus_message_iter_open_container(&result, DBUS_TYPE_VARIANT, "as", &value);
            dbus_message_iter_open_container(&value, DBUS_TYPE_ARRAY, "s", &uris);
            dbus_message_iter_append_basic(&uris, DBUS_TYPE_STRING, &uri);
            dbus_message_iter_close_container(&value, &uris);
            dbus_message_iter_close_container(&result, &value);
            dbus_message_iter_close_container(&results, &result);
        }
        dbus_message_iter_close_container(&out, &results);
        dbus_connection_send(conn, signal, nullptr);
        // Flushed so the signal leaves before the process exits.
        dbus_connection_flush(conn);
        return 0;
    }
}
