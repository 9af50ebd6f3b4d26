#include "files/files.h"

#include <gtest/gtest.h>

namespace {

TEST(FilesWithPath, TheDescriptionLosesOnlyAFinalPeriod) {
    const struct {
        const char* description;
        const char* expected;
    } cases[] = {
        {"Access is denied.", "Access is denied: /d/x.bin"},
        {"No such file or directory", "No such file or directory: /d/x.bin"},
        {"Not a file. Not a folder.", "Not a file. Not a folder: /d/x.bin"},
        {"", ": /d/x.bin"},
    };
    for (const auto& c : cases) EXPECT_EQ(files::with_path(c.description, "/d/x.bin"), c.expected);
    EXPECT_EQ(files::describe(std::make_error_code(std::errc::permission_denied), "/d/x.bin"),
              "Permission denied: /d/x.bin");
}

}  // namespace
