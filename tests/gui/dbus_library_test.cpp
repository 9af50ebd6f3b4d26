// The libdbus types and constants the launcher declares itself, held against libdbus's own
// headers where they are installed: a wrong size would have libdbus write past our iterator.
#include "launcher/app/internal/dbus_library.h"

#include <gtest/gtest.h>

#if defined(HAVE_DBUS_HEADERS)
#include <dbus/dbus.h>

namespace ours = launcher::linux_chooser;

// Layout checks at compile time: the declared iterator and error types must match libdbus's in
// size, alignment and message offset, since libdbus writes into them.
static_assert(sizeof(ours::DBusMessageIter) == sizeof(::DBusMessageIter));
static_assert(alignof(ours::DBusMessageIter) == alignof(::DBusMessageIter));
static_assert(sizeof(ours::DBusError) == sizeof(::DBusError));
static_assert(offsetof(ours::DBusError, message) == offsetof(::DBusError, message));
static_assert(sizeof(ours::dbus_bool_t) == sizeof(::dbus_bool_t));

TEST(DBusLibrary, DeclaredConstantsAreLibdbusOwn) {
    const struct {
        int ours, theirs;
    } cases[] = {
        {ours::TYPE_ARRAY, DBUS_TYPE_ARRAY},
        {ours::TYPE_BOOLEAN, DBUS_TYPE_BOOLEAN},
        {ours::TYPE_BYTE, DBUS_TYPE_BYTE},
        {ours::TYPE_DICT_ENTRY, DBUS_TYPE_DICT_ENTRY},
        {ours::TYPE_OBJECT_PATH, DBUS_TYPE_OBJECT_PATH},
        {ours::TYPE_STRING, DBUS_TYPE_STRING},
        {ours::TYPE_STRUCT, DBUS_TYPE_STRUCT},
        {ours::TYPE_UINT32, DBUS_TYPE_UINT32},
        {ours::TYPE_VARIANT, DBUS_TYPE_VARIANT},
        {ours::MESSAGE_METHOD_RETURN, DBUS_MESSAGE_TYPE_METHOD_RETURN},
        {ours::MESSAGE_ERROR, DBUS_MESSAGE_TYPE_ERROR},
    };
    // Each constant declared by the launcher must equal libdbus's macro of the same meaning.
    for (const auto& c : cases) EXPECT_EQ(c.ours, c.theirs);
}
#else
// Without libdbus's headers there is nothing to compare against, so the test reports a skip
// instead of passing.
TEST(DBusLibrary, DeclaredConstantsAreLibdbusOwn) {
    GTEST_SKIP() << "libdbus's headers are not installed here";
}
#endif
