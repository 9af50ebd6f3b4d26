// The few libdbus calls the portal's client makes, declared from libdbus's documented interface
// and loaded at run time, so that the window program runs where there is no libdbus. Its objects
// stay opaque; the portal's protocol is file_chooser_portal.cpp's.
#pragma once

#include <cstdint>

namespace launcher::linux_chooser {

using dbus_bool_t = std::uint32_t;
struct DBusError {
    const char* name;
    const char* message;
    unsigned int flags;
    void* padding;
};
// libdbus's iterator, which callers allocate. Its documented layout: two pointers, ten 32-bit
// integers, two pointers (72 bytes on x86-64); the GUI tests hold it against the installed header
// where there is one.
struct DBusMessageIter {
    void* opaque_pointers[2];
    std::uint32_t opaque_numbers[10];
    void* padding[2];
};
static_assert(sizeof(void*) != 8 || sizeof(DBusMessageIter) == 72);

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
    void (*connection_flush)(void*);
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
    static const DBus* load();
};

}  // namespace launcher::linux_chooser
