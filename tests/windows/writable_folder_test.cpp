// Whether a folder can take new files: truthful on a read-only volume, and leaving the folder as
// it was, so that other windows watching it see no change.
#include <algorithm>

#include "windows/windows_support.h"

namespace {

using namespace windows_tests;

TEST(WindowsWritableFolder, AFolderIsAskedAndLeftAsItWas) {
    test_support::ScopedTempDir tmp;
    const auto folder = tmp.path() / "data";
    fs::create_directories(files::system_path(folder));
    write(tmp.path() / "a file", "x");
    EXPECT_TRUE(files::is_writable_folder_quietly(folder));
    EXPECT_FALSE(files::is_writable_folder_quietly(tmp.path() / "a file"));
    EXPECT_FALSE(files::is_writable_folder_quietly(tmp.path() / "missing"));
    // Nothing left behind, and the folder's time, which every window watches, is unchanged.
    const auto stamp = files::change_stamp(folder);
    EXPECT_TRUE(files::is_writable_folder_quietly(folder));
    EXPECT_EQ(files::change_stamp(folder), stamp);
    std::error_code ec;
    EXPECT_TRUE(files::list_folder(folder, ec).empty());
}

// A read-only mount, prepared by tests/windows/run_all.sh where the machine lets it (root): the
// disc or stick of the player's case, refused by the volume whatever the access list says.
TEST(WindowsWritableFolder, AReadOnlyVolumeIsNotWritable) {
    const char* unix_path = std::getenv("QUARN_READ_ONLY_FOLDER");
    if (!unix_path || !*unix_path) GTEST_SKIP() << "no read-only mount was prepared";
    std::string path = std::string("Z:") + unix_path;
    std::replace(path.begin(), path.end(), '/', '\\');
    const auto folder = files::path_from_utf8(path);
    ASSERT_TRUE(files::is_folder_quietly(folder)) << path;
    EXPECT_FALSE(files::is_writable_folder_quietly(folder));
}

}  // namespace
