// Whether a folder can take new files: truthful on a read-only volume, and leaving the folder as
// it was, so that other windows watching it see no change.
#include <algorithm>

#include "launcher/core/text.h"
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

    // The launcher unpacked there: Extract is grey and the status line says why.
    test_support::ScopedTempDir tmp;
    const auto package = tmp.path() / "package.bin";
    write(package, "a package");
    tk::Interp interp(platform::own_executable_path().parent_path(), TCL_SYSTEM_ENCODING);
    interp.call({"proc", "tk_messageBox", "args", "lappend ::test_dialogs $args; return ok"});
    LauncherApp app(interp, make_layout({folder, folder}), std::string(64, '0'));
    AppDoor door{app};
    interp.set_var(LauncherApp::PACKAGE_PATH, files::path_to_utf8(package));
    door._refresh_state();
    EXPECT_FALSE(door.extract_btn().enabled());
    // The path may be shortened in its middle to fit; the rest is README.txt's words.
    const std::string status = interp.call({door.status_label(), "cget", "-text"});
    EXPECT_EQ(status.rfind("\u26A0  Nothing can be extracted here: the folder Z:\\", 0), 0u)
        << status;
    EXPECT_TRUE(status.ends_with(folder.filename().string() +
                                 " cannot be written to (a read-only folder, disc or stick). " +
                                 std::string(UNWRITABLE_FOLDER_ADVICE)))
        << status;
}

}  // namespace
