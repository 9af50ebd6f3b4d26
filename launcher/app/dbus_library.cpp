// libdbus, loaded when first needed.
#include "launcher/app/internal/dbus_library.h"

#include <dlfcn.h>

#include <type_traits>

namespace launcher::linux_chooser {

// Opens libdbus-1.so.3 and fills one function-local static table with every entry point it needs,
// looking each up by name. It returns that table, or null when the library is absent or any one
// symbol is missing. All callers share the table, so each call rebinds the same pointers. On
// success the library's handle stays open, since the pointers point into it.
const DBus* DBus::load() {
    // RTLD_NOW resolves the library's own references at once, so a broken install fails here
    // rather than at a later call. RTLD_LOCAL keeps its symbols out of the namespace seen by later
    // loads.
    void* lib = ::dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static DBus d;
    bool ok = true;
    // Takes the field by reference and casts the looked-up address to that field's own pointer
    // type. A missing name stores null and clears ok but does not stop the loop, so every name is
    // still looked up.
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
    bind(d.connection_flush, "dbus_connection_flush");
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
    // One missing symbol is enough to refuse the whole table, and the library is closed again.
    if (!ok) {
        ::dlclose(lib);
        return nullptr;
    }
    return &d;
}

}  // namespace launcher::linux_chooser
