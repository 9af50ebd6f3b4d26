/*
 * Checks how make_layout derives every path from two folders, and how locate_folders picks those
 * two folders from the executable's path and the optional appimage and appdir strings. The first
 * test pins each derived path. The other two run tables of cases over real folders made in a
 * temporary directory, so any existence checks inside locate_folders see them.
 */
#include "launcher/core/layout.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

TEST(Layout, EverythingWrittenLivesInOneFolderBesideTheLauncher) {
    // The first folder feeds APP_DIR and everything written under the RozozAzoro-Data folder; the
    // second feeds only PAYLOAD_DIR and ICON_PNG, so "/tmp/unpack" gives "/tmp/unpack/payload".
    const auto l = make_layout({"/apps/q", "/tmp/unpack"});
    EXPECT_EQ(l.APP_DIR, "/apps/q");
    EXPECT_EQ(l.DATA_DIR, "/apps/q/RozozAzoro-Data");
    EXPECT_EQ(l.CONFIG_PATH, "/apps/q/RozozAzoro-Data/launcher_config.xml");
    EXPECT_EQ(l.GAME_DIR, "/apps/q/RozozAzoro-Data/game");
    EXPECT_EQ(l.GAME_DATA_DIR, "/apps/q/RozozAzoro-Data/game_data");
    EXPECT_EQ(l.SAVES_DIR, "/apps/q/RozozAzoro-Data/saves");
    // The marker sits inside game_data, so it lives in the same folder as the data it vouches for.
    EXPECT_EQ(l.EXTRACT_MARKER, "/apps/q/RozozAzoro-Data/game_data/.extracted_ok");
    EXPECT_EQ(l.PAYLOAD_DIR, "/tmp/unpack/payload");
    EXPECT_EQ(l.ICON_PNG, "/tmp/unpack/rozozazoro.png");
}

TEST(LocateFolders, PackagedOnlyWhenTheExecutableLiesInsideItsUnpackFolder) {
    test_support::ScopedTempDir tmp;
    const auto unpack = tmp.path() / "mnt" / "app";
    const auto exe = unpack / "usr" / "quarn-oskel-launcher";
    fs::create_directories(exe.parent_path());
    // An empty file is enough; the executable only has to exist at that path.
    std::ofstream(exe) << "";
    const auto image = tmp.path() / "Downloads" / "Launcher.run";
    // The result expected whenever the appimage/appdir pair is rejected: both folders become the
    // executable's own folder.
    const auto plain = Folders{exe.parent_path(), exe.parent_path()};
    const struct {
        std::optional<std::string> appimage, appdir;
        Folders expected;
    } cases[] = {
        {image.string(), unpack.string(), {image.parent_path(), unpack}},
        {image.string(), unpack.string() + "/", {image.parent_path(), unpack}},
        {image.string(), (tmp.path() / "mnt" / "other").string(), plain},  // another program's
        {image.string(), (tmp.path() / "mnt" / "ap").string(), plain},     // a prefix, not a parent
        {image.string(), std::nullopt, plain},
        {std::nullopt, unpack.string(), plain},
        {"", unpack.string(), plain},
    };
    // The pair is expected to count only when appdir is a real ancestor folder of the executable,
    // with or without a trailing slash; "mnt/ap" starts the same as "mnt/app" but is not a parent.
    // A missing appdir, or a missing or empty appimage, also falls back to plain.
    for (const auto& c : cases) {
        const auto f = locate_folders(exe, c.appimage, c.appdir);
        // The appdir is printed to tell which row failed, with "-" for a missing one.
        EXPECT_EQ(f.app_dir, c.expected.app_dir) << c.appdir.value_or("-");
        EXPECT_EQ(f.resource_dir, c.expected.resource_dir) << c.appdir.value_or("-");
    }
}

// A release keeps all but the launcher in its sub-folder: the launcher above it and the window
// program inside it find the same folders, and so does the single file's unpacked launcher.
TEST(LocateFolders, AReleasesSubFolderHoldsTheResources) {
    test_support::ScopedTempDir tmp;
    const auto top = tmp.path() / "My Games" / "launcher";
    const auto sub = top / "launcher-files";
    // Because launcher-files exists under top, top resolves to {top, sub}; flat has no such
    // sub-folder, so both of its folders stay flat.
    fs::create_directories(sub);
    const auto unpack = tmp.path() / "unpacked";
    fs::create_directories(unpack / "launcher-files");
    const auto image = tmp.path() / "Launcher.run";
    const auto flat = tmp.path() / "dev build";
    fs::create_directories(flat);
    const struct {
        fs::path exe;
        std::optional<std::string> appimage, appdir;
        Folders expected;
    } cases[] = {
        {top / "quarn-oskel-launcher", std::nullopt, std::nullopt, {top, sub}},
        {sub / "quarn-oskel-window", std::nullopt, std::nullopt, {top, sub}},
        {unpack / "quarn-oskel-launcher",
         image.string(),
         unpack.string(),
         {tmp.path(), unpack / "launcher-files"}},
        {unpack / "launcher-files" / "quarn-oskel-window",
         image.string(),
         unpack.string(),
         {tmp.path(), unpack / "launcher-files"}},
        {flat / "quarn-oskel-launcher", std::nullopt, std::nullopt, {flat, flat}},
    };
    // The launcher in top and the window program in sub both get {top, sub}. In the unpacked rows
    // the image's folder becomes app_dir and unpack/launcher-files the resources, even for the
    // window program one level below unpack.
    for (const auto& c : cases) {
        const auto f = locate_folders(c.exe, c.appimage, c.appdir);
        EXPECT_EQ(f.app_dir, c.expected.app_dir) << c.exe;
        EXPECT_EQ(f.resource_dir, c.expected.resource_dir) << c.exe;
    }
}

}  // namespace
}  // namespace launcher
