#include "launcher/core/text.h"

#include <gtest/gtest.h>

namespace {

using launcher::expand_pasted_path;
using launcher::Platform;

TEST(PastedPath, HomeAndFileUrisBecomePlainPathsAndNothingElseChanges) {
    const struct {
        const char* pasted;
        const char* posix;    // with home "/home/p"
        const char* windows;  // with home "C:\Users\p"
    } cases[] = {
        {"~/Games/pkg.bin", "/home/p/Games/pkg.bin", "C:\\Users\\p\\Games\\pkg.bin"},
        {"file:///home/p/My%20Games/pkg.bin", "/home/p/My Games/pkg.bin",
         "\\home\\p\\My Games\\pkg.bin"},
        {"FILE://localhost/a%2fb%C3%A9.bin", "/a/b\u00e9.bin", "\\a\\b\u00e9.bin"},
        {"file:///C:/Users/p/pkg%25.bin", "/C:/Users/p/pkg%.bin", "C:\\Users\\p\\pkg%.bin"},
        {"file://nas/share/pkg.bin", "file://nas/share/pkg.bin", "\\\\nas\\share\\pkg.bin"},
        // Not the forms a file manager gives: kept as typed.
        {"~", "~", "~"},
        {"~p/pkg.bin", "~p/pkg.bin", "~p/pkg.bin"},
        {"/x/~/pkg.bin", "/x/~/pkg.bin", "/x/~/pkg.bin"},
        {"file:/home/p/pkg.bin", "file:/home/p/pkg.bin", "file:/home/p/pkg.bin"},
        {"file://", "file://", "file://"},
        {"/x/%20.bin", "/x/%20.bin", "/x/%20.bin"},
        {"", "", ""},
        // Broken escapes, a NUL or bytes that are no UTF-8: not a path we can hand on.
        {"file:///x%2", "file:///x%2", "file:///x%2"},
        {"file:///x%zz", "file:///x%zz", "file:///x%zz"},
        {"file:///x%00y", "file:///x%00y", "file:///x%00y"},
        {"file:///x%E9.bin", "file:///x%E9.bin", "file:///x%E9.bin"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expand_pasted_path(c.pasted, "/home/p", Platform::posix), c.posix) << c.pasted;
        EXPECT_EQ(expand_pasted_path(c.pasted, "C:\\Users\\p", Platform::windows), c.windows)
            << c.pasted;
    }
    // No home known: "~/" stays.
    EXPECT_EQ(expand_pasted_path("~/pkg.bin", "", Platform::posix), "~/pkg.bin");
    EXPECT_EQ(expand_pasted_path("~/pkg.bin", "/", Platform::posix), "/pkg.bin");
}

}  // namespace
