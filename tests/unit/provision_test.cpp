/*
 * Tests provision_game, which copies the top-level regular files of PAYLOAD_DIR into GAME_DIR when
 * the installed copy is missing or stale, and _payload_stamp, whose trimmed payload_version.txt
 * text decides staleness. Each test builds a Payload in a temporary folder, runs provision_game
 * and checks its outcome, its warning and the files left behind. On Linux, the cases that need
 * root or a real file-system failure run provision_game in a forked child through in_child. There
 * the child can drop to user 65534, mount a private tmpfs or read-only bind, or be ended by
 * alarm() if it blocks. Tests that cannot create their condition skip.
 */
#include "launcher/core/provision.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>

#include "files/files.h"
#include "launcher/core/internal/provision.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace launcher {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders, truncates and writes the text as is, then sets the mode, 0644 unless
// one is given.
void write(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, mode);
}

// The whole file as bytes, compared against the expected contents.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Only the direct entries' names, used to prove that no temporary or extra file remains.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Every warning starts with this line; tests check it as a prefix or build the full expected text
// from it.
const std::string FAILED = "Could not set up the game files next to the launcher:\n";

// Puts the app folder and a separate unpack folder under one temporary directory, so payload and
// install never share a path.
struct Payload {
    test_support::ScopedTempDir tmp;
    // tmp is declared first because members are built in declaration order, and layout and exe are
    // computed from it.
    Layout layout = make_layout({tmp.path() / "app", tmp.path() / "unpack"});
    fs::path exe = layout.GAME_DIR / std::string(EXE_NAME);
    Payload(const char* stamp) {
        // Payload files get modes such as 0600, so the tests can see which installed files become
        // 0755 and which keep their mode.
        write(layout.PAYLOAD_DIR / std::string(EXE_NAME), "game v1", fs::perms(0600));
        write(layout.PAYLOAD_DIR / "librender.so", "lib v1", fs::perms(0600));
        write(layout.PAYLOAD_DIR / "readme.txt", "notes", fs::perms(0640));
        fs::create_directories(layout.PAYLOAD_DIR / "subfolder");
        // A file inside a sub-folder, which must never be installed.
        write(layout.PAYLOAD_DIR / "subfolder" / "skipped.txt", "no");
        // A null stamp gives a payload without payload_version.txt, which copies on every start.
        if (stamp) write(layout.PAYLOAD_DIR / "payload_version.txt", stamp);
    }
    // A newer release: every payload file changed, and a new stamp.
    void update_to_v2() {
        // Every payload file changes, so after an update any file still holding v1 text shows a
        // copy that did not happen.
        write(layout.PAYLOAD_DIR / std::string(EXE_NAME), "game v2", fs::perms(0600));
        write(layout.PAYLOAD_DIR / "librender.so", "lib v2", fs::perms(0600));
        write(layout.PAYLOAD_DIR / "readme.txt", "notes v2", fs::perms(0640));
        write(layout.PAYLOAD_DIR / "payload_version.txt", "build-2");
    }
};

// A folder without the file has no stamp; whitespace-only or empty text also gives none, while
// inner spaces are kept.
TEST(PayloadStamp, TrimmedTextOrNothing) {
    test_support::ScopedTempDir tmp;
    EXPECT_EQ(_payload_stamp(tmp.path()), std::nullopt);
    for (auto [text, expected] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"  v1.2\n", "v1.2"}, {"\n \t", std::nullopt}, {"", std::nullopt}, {"a b", "a b"}}) {
        write(tmp.path() / "payload_version.txt", text);
        EXPECT_EQ(_payload_stamp(tmp.path()), expected) << text;
    }
    // 131072 bytes are refused as a stamp rather than returned.
    write(tmp.path() / "payload_version.txt", std::string(1 << 17, 'x'));  // no stamp is this big
    EXPECT_EQ(_payload_stamp(tmp.path()), std::nullopt);
}

TEST(ProvisionGame, NoPayloadDoesNothing) {
    test_support::ScopedTempDir tmp;
    const auto layout = make_layout({tmp.path() / "app", tmp.path() / "app"});
    // Without a payload nothing is created, not even APP_DIR.
    EXPECT_EQ(provision_game(layout).warning, std::nullopt);
    EXPECT_FALSE(fs::exists(layout.APP_DIR));
}

TEST(ProvisionGame, FirstStartCopiesFilesWithModesAndTimes) {
    Payload p("build-1");
    // Dated 48 hours back, so a copy given the current time would not match.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(p.layout.PAYLOAD_DIR / "readme.txt", old_time);
    EXPECT_EQ(provision_game(p.layout).warning, std::nullopt);
    EXPECT_EQ(read(p.exe), "game v1");
    // Outside Windows, the executable and the .so are expected to go from 0600 to 0755, while
    // readme.txt keeps its 0640.
    if (PLATFORM != Platform::windows) {
        EXPECT_EQ(fs::status(p.exe).permissions(), fs::perms(0755));
        EXPECT_EQ(fs::status(p.layout.GAME_DIR / "librender.so").permissions(), fs::perms(0755));
        EXPECT_EQ(fs::status(p.layout.GAME_DIR / "readme.txt").permissions(), fs::perms(0640));
    }
    EXPECT_EQ(fs::last_write_time(p.layout.GAME_DIR / "readme.txt"),
              fs::last_write_time(p.layout.PAYLOAD_DIR / "readme.txt"));
    EXPECT_EQ(_payload_stamp(p.layout.GAME_DIR), "build-1");
    // Sub-folders of the payload are skipped.
    EXPECT_FALSE(fs::exists(p.layout.GAME_DIR / "subfolder"));
}

TEST(ProvisionGame, CopiesAgainOnlyWhenStale) {
    // Each row installs once, overwrites librender.so locally, adds a user file, applies change
    // and provisions again. librender.so reads "lib v1" again only if a copy happened. Only an
    // equal stamp with everything in place skips the copy; a payload without a stamp copies every
    // time.
    const struct {
        const char* payload_stamp;
        const char* why;
        void (*change)(Payload&);
        bool copies;
    } cases[] = {
        {"build-1", "same stamp", [](Payload&) {}, false},
        {nullptr, "no stamp at all", [](Payload&) {}, true},
        {"build-1", "newer stamp",
         [](Payload& p) { write(p.layout.PAYLOAD_DIR / "payload_version.txt", "build-2"); }, true},
        {"build-1", "executable deleted", [](Payload& p) { fs::remove(p.exe); }, true},
        {"build-1", "installed stamp deleted",
         [](Payload& p) { fs::remove(p.layout.GAME_DIR / "payload_version.txt"); }, true},
    };
    for (const auto& c : cases) {
        Payload p(c.payload_stamp);
        // The first run must succeed, or the second one's result would mean nothing.
        ASSERT_EQ(provision_game(p.layout).warning, std::nullopt);
        write(p.layout.GAME_DIR / "librender.so", "locally changed");
        write(p.layout.GAME_DIR / "user-added.dat", "mine");
        c.change(p);
        EXPECT_EQ(provision_game(p.layout).warning, std::nullopt) << c.why;
        EXPECT_EQ(read(p.layout.GAME_DIR / "librender.so"), c.copies ? "lib v1" : "locally changed")
            << c.why;
        EXPECT_EQ(read(p.layout.GAME_DIR / "user-added.dat"), "mine") << c.why;  // never removed
        // The executable is there whether or not a copy happened.
        EXPECT_TRUE(fs::exists(p.exe)) << c.why;
    }
}

TEST(ProvisionGame, AnUpdateReplacesEveryInstalledFileAndKeepsTheOthers) {
    Payload p("build-1");
    // The first run installs; an unchanged second run is up_to_date even though a user file was
    // added.
    ASSERT_EQ(provision_game(p.layout).outcome, Provisioned::installed);
    write(p.layout.GAME_DIR / "user-added.dat", "mine");
    EXPECT_EQ(provision_game(p.layout).outcome, Provisioned::up_to_date);
    p.update_to_v2();
    const auto result = provision_game(p.layout);
    ASSERT_EQ(result.warning, std::nullopt);
    EXPECT_EQ(result.outcome, Provisioned::installed);
    // An update that installed counts as current, so the new game may be started.
    EXPECT_TRUE(result.game_current());
    EXPECT_EQ(read(p.exe), "game v2");
    EXPECT_EQ(read(p.layout.GAME_DIR / "librender.so"), "lib v2");
    EXPECT_EQ(read(p.layout.GAME_DIR / "readme.txt"), "notes v2");
    EXPECT_EQ(_payload_stamp(p.layout.GAME_DIR), "build-2");
    EXPECT_EQ(read(p.layout.GAME_DIR / "user-added.dat"), "mine");
    // No temporary file is left behind.
    EXPECT_EQ(names_in(p.layout.GAME_DIR),
              (std::set<std::string>{std::string(EXE_NAME), "librender.so", "readme.txt",
                                     "payload_version.txt", "user-added.dat"}));
    if (PLATFORM != Platform::windows) {
        // The replaced executable still gets 0755, not the payload's 0600.
        EXPECT_EQ(fs::status(p.exe).permissions(), fs::perms(0755));
    }
}

TEST(ProvisionGame, AnUnwritableFolderGivesTheMessage) {
    Payload p("build-1");
    // A regular file stands where DATA_DIR must be a folder, so GAME_DIR cannot be made below it.
    write(p.layout.DATA_DIR, "a file where the data folder belongs");
    const auto msg = provision_game(p.layout).warning;
    ASSERT_TRUE(msg);
    // rfind at position 0 returns 0 only when the message starts with FAILED.
    EXPECT_EQ(msg->rfind(FAILED, 0), 0u) << *msg;
    EXPECT_NE(msg->find(p.layout.GAME_DIR.string()), std::string::npos) << *msg;
}

TEST(ProvisionGame, ACopyCutShortIsRetriedAtTheNextStart) {
    Payload p("build-1");
    // A folder in place of one payload file's destination makes its copy fail.
    fs::create_directories(p.layout.GAME_DIR / "librender.so" / "inside");
    const auto result = provision_game(p.layout);
    // One failed file makes the whole run failed, although the other files may have been copied.
    EXPECT_EQ(result.outcome, Provisioned::failed);
    EXPECT_FALSE(result.game_current());  // auto-play must not start what is there
    const auto msg = result.warning;
    ASSERT_TRUE(msg);
    EXPECT_NE(msg->find((p.layout.GAME_DIR / "librender.so").string()), std::string::npos) << *msg;
    // The stamp is not installed, so the next start sees the folder as stale and copies again.
    EXPECT_FALSE(fs::exists(p.layout.GAME_DIR / "payload_version.txt"));
    fs::remove_all(p.layout.GAME_DIR / "librender.so");
    EXPECT_EQ(provision_game(p.layout).warning, std::nullopt);
    // Once the obstacle is gone, the next start completes the copy.
    EXPECT_EQ(read(p.layout.GAME_DIR / "librender.so"), "lib v1");
}

// The stamp goes last whatever order the folder lists the payload in: a copy that fails on the
// file listed right after the stamp must leave the installed stamp as it was. When the listing
// happens to give the stamp last, more files are added until it does not.
TEST(ProvisionGame, AFailedUpdateNeverInstallsTheNewStampWhateverTheListingOrder) {
    Payload p("build-1");
    ASSERT_EQ(provision_game(p.layout).warning, std::nullopt);
    p.update_to_v2();
    std::optional<fs::path> after_stamp;
    // The file system decides the listing order, so up to 500 extra payload files are added until
    // some regular file is listed after payload_version.txt; that file is the one made to fail.
    for (int extra = 0; extra < 500 && !after_stamp; ++extra) {
        bool stamp_seen = false;
        for (const auto& e : fs::directory_iterator(p.layout.PAYLOAD_DIR)) {
            // Sub-folders are ignored here, as provision_game ignores them.
            if (!e.is_regular_file()) continue;
            if (stamp_seen) {
                after_stamp = e.path().filename();
                break;
            }
            stamp_seen = e.path().filename() == "payload_version.txt";
        }
        if (!after_stamp)
            write(p.layout.PAYLOAD_DIR / ("extra-" + std::to_string(extra) + ".dat"), "x");
    }
    ASSERT_TRUE(after_stamp) << "the stamp stays last in the listing";
    // The installed copy is swapped for a non-empty folder, so copying onto that name fails.
    fs::remove(p.layout.GAME_DIR / *after_stamp);
    fs::create_directories(p.layout.GAME_DIR / *after_stamp / "in the way");
    const auto result = provision_game(p.layout);
    EXPECT_FALSE(result.game_current());
    const auto msg = result.warning;
    ASSERT_TRUE(msg);
    // The warning names the destination whose copy failed.
    EXPECT_NE(msg->find((p.layout.GAME_DIR / *after_stamp).string()), std::string::npos) << *msg;
    EXPECT_EQ(_payload_stamp(p.layout.GAME_DIR), std::nullopt);  // nothing vouches for a mix
    // The next start tries again, and completes.
    fs::remove_all(p.layout.GAME_DIR / *after_stamp);
    // With the folder gone, the retry installs the new stamp and executable.
    ASSERT_EQ(provision_game(p.layout).warning, std::nullopt);
    EXPECT_EQ(_payload_stamp(p.layout.GAME_DIR), "build-2");
    EXPECT_EQ(read(p.exe), "game v2");
}

#ifdef _WIN32

// The file time's own step, 100 ns, survives (the runtime's own calls keep whole seconds).
TEST(ProvisionGame, KeepsTheModificationTimeToThe100Nanoseconds) {
    Payload p("build-1");
    // Opens an existing file with reads and writes by others shared, for reading or setting its
    // times.
    auto handle_of = [](const fs::path& path, DWORD access) {
        return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    };
    const FILETIME written{0x89ABCDEF, 0x01D9F000};  // 2023, with a 100 ns remainder
    HANDLE source = handle_of(p.layout.PAYLOAD_DIR / "readme.txt", FILE_WRITE_ATTRIBUTES);
    ASSERT_NE(source, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileTime(source, nullptr, nullptr, &written));
    CloseHandle(source);
    ASSERT_EQ(provision_game(p.layout).warning, std::nullopt);
    HANDLE copy = handle_of(p.layout.GAME_DIR / "readme.txt", GENERIC_READ);
    ASSERT_NE(copy, INVALID_HANDLE_VALUE);
    FILETIME got{};
    ASSERT_TRUE(GetFileTime(copy, nullptr, nullptr, &got));
    CloseHandle(copy);
    // Both halves of the 64-bit time must match, so not even the 100 ns remainder was rounded
    // away.
    EXPECT_EQ(got.dwHighDateTime, written.dwHighDateTime);
    EXPECT_EQ(got.dwLowDateTime, written.dwLowDateTime);
}

#else

TEST(ProvisionGame, KeepsTheModificationTimeToTheNanosecond) {
    Payload p("build-1");
    // UTIME_OMIT leaves the access time alone; the modification time gets 1700000000 s plus
    // 123456789 ns, a value that whole-second copying would lose.
    const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, (p.layout.PAYLOAD_DIR / "readme.txt").c_str(), times, 0), 0);
    ASSERT_EQ(provision_game(p.layout).warning, std::nullopt);
    struct stat st {};
    ASSERT_EQ(stat((p.layout.GAME_DIR / "readme.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
}

// Links planted at the destinations, pointing outside: each destination becomes a regular file
// of its own, and nothing outside changes, neither its bytes nor its mode.
TEST(ProvisionGame, ReplacesPlantedLinksInsteadOfWritingThroughThem) {
    Payload p("build-1");
    const auto outside = p.tmp.path() / "outside";
    write(outside / "victim.so", "outside file", fs::perms(0600));
    write(outside / "victim-exe", "outside exe", fs::perms(0600));
    write(outside / "folder" / "kept.txt", "kept");
    fs::create_directories(p.layout.GAME_DIR);
    // Links point to two outside files, to an outside folder, and for the stamp to a name that
    // does not exist.
    fs::create_symlink(outside / "victim.so", p.layout.GAME_DIR / "librender.so");
    fs::create_symlink(outside / "victim-exe", p.exe);
    fs::create_symlink(outside / "folder", p.layout.GAME_DIR / "readme.txt");
    fs::create_symlink(outside / "stamp", p.layout.GAME_DIR / "payload_version.txt");
    ASSERT_EQ(provision_game(p.layout).warning, std::nullopt);
    for (const auto* name : {"librender.so", "readme.txt", "payload_version.txt"})
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p.layout.GAME_DIR / name))) << name;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p.exe)));
    EXPECT_EQ(read(p.layout.GAME_DIR / "librender.so"), "lib v1");
    EXPECT_EQ(read(p.exe), "game v1");
    EXPECT_EQ(read(p.layout.GAME_DIR / "readme.txt"), "notes");
    EXPECT_EQ(read(outside / "victim.so"), "outside file");
    EXPECT_EQ(read(outside / "victim-exe"), "outside exe");
    EXPECT_EQ(fs::status(outside / "victim.so").permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status(outside / "victim-exe").permissions(), fs::perms(0600));
    // No new name appears outside, so the dangling stamp link was never followed to create
    // "stamp".
    EXPECT_EQ(names_in(outside), (std::set<std::string>{"victim.so", "victim-exe", "folder"}));
    EXPECT_EQ(names_in(outside / "folder"), std::set<std::string>{"kept.txt"});
}

// The temporary name a copy uses (a stale one from a crash, or a planted link) is removed, never
// written through.
TEST(ProvisionGame, ALinkAtTheTemporaryNameIsNotWrittenThrough) {
    Payload p("build-1");
    const auto outside = p.tmp.path() / "outside.so";
    write(outside, "outside", fs::perms(0600));
    fs::create_directories(p.layout.GAME_DIR);
    // A link to an outside file at the temporary name used while copying librender.so.
    fs::create_symlink(outside, files::copy_temporary_path(p.layout.GAME_DIR / "librender.so"));
    ASSERT_EQ(provision_game(p.layout).warning, std::nullopt);
    EXPECT_EQ(read(outside), "outside");
    EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0600));
    EXPECT_EQ(read(p.layout.GAME_DIR / "librender.so"), "lib v1");
    // The temporary name is gone after the run.
    EXPECT_EQ(names_in(p.layout.GAME_DIR),
              (std::set<std::string>{std::string(EXE_NAME), "librender.so", "readme.txt",
                                     "payload_version.txt"}));
}

// Runs `body` in a child process that alarm() ends after 10 s; its text comes back through a
// pipe ("" when the child died, with how in `how`).
std::string in_child(const std::function<std::string()>& body, std::string* how = nullptr) {
    // The pipe carries the child's answer; the parent reads it until end of file.
    int out[2];
    if (pipe(out) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        // SIGALRM ends a child that blocks, for example on a FIFO, so the test cannot hang.
        alarm(10);
        const std::string text = body();
        (void)!::write(out[1], text.data(), text.size());
        // _exit skips exit handlers and stdio flushing, so the child does not repeat the parent's
        // buffered output or its cleanup.
        _exit(0);
    }
    // The parent closes its copy of the write end, or read would never see end of file after the
    // child exits.
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(out[0]);
    int status = 0;
    // Waiting reaps the child and gives its status, which tells whether a signal ended it.
    waitpid(pid, &status, 0);
    if (how && WIFSIGNALED(status)) *how = std::string("killed by ") + strsignal(WTERMSIG(status));
    return text;
}

TEST(ProvisionGame, AFifoAtTheInstalledStampNeitherBlocksNorStays) {
    Payload p("build-1");
    ASSERT_EQ(provision_game(p.layout).warning, std::nullopt);
    fs::remove(p.layout.GAME_DIR / "payload_version.txt");
    // A FIFO at the installed stamp: opening it to read blocks until a writer appears.
    ASSERT_EQ(mkfifo((p.layout.GAME_DIR / "payload_version.txt").c_str(), 0644), 0);
    std::string how;
    // "done" means provision_game returned without a warning and was not killed by the alarm.
    EXPECT_EQ(in_child(
                  [&] {
                      const auto msg = provision_game(p.layout).warning;
                      return msg ? *msg : std::string("done");
                  },
                  &how),
              "done")
        << how;
    // Read only when the FIFO has gone: reading it here would block the test.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(p.layout.GAME_DIR / "payload_version.txt")));
    // The stamp was copied again as a regular file holding the payload's text.
    EXPECT_EQ(_payload_stamp(p.layout.GAME_DIR), "build-1");
}

// A payload file that cannot be read is named, with the reason; not its destination. Root reads
// any file whatever its mode, so as root the copy runs in a child that has become "nobody".
TEST(ProvisionGame, AnUnreadablePayloadFileIsNamedWithTheReason) {
    Payload p("build-1");
    const auto unreadable = p.layout.PAYLOAD_DIR / "readme.txt";
    // No permission bits at all, so only root could still read the file.
    fs::permissions(unreadable, fs::perms::none);
    const uid_t nobody = 65534;
    // As root, everything is handed to 65534 first; lchown changes links themselves, so after
    // dropping its rights the child can still write the folders.
    if (geteuid() == 0) {
        for (const auto& e : fs::recursive_directory_iterator(p.tmp.path()))
            ASSERT_EQ(lchown(e.path().c_str(), nobody, nobody), 0);
        ASSERT_EQ(chown(p.tmp.path().c_str(), nobody, nobody), 0);
    }
    std::string how;
    const auto msg = in_child(
        [&]() -> std::string {
            // The group is dropped before the user, because after setuid the process could no
            // longer change its group.
            if (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0))
                return "cannot become nobody";
            const auto m = provision_game(p.layout).warning;
            return m ? *m : std::string("copied");
        },
        &how);
    // The exact text: FAILED, the system's reason, and the payload path rather than the
    // destination.
    EXPECT_EQ(msg, FAILED + "Permission denied: " + unreadable.string()) << how;
    // A failed copy leaves no stamp behind.
    EXPECT_EQ(_payload_stamp(p.layout.GAME_DIR), std::nullopt);
}

// A full disk reads as such, naming the file that did not fit: a tiny tmpfs over GAME_DIR, mounted
// in a mount namespace of the child's own (so it goes with the child).
TEST(ProvisionGame, AFullDiskSaysSoAndNamesTheFile) {
    Payload p("build-1");
    // A 1 MiB file cannot fit in the 64 KiB tmpfs.
    write(p.layout.PAYLOAD_DIR / "big.pak", std::string(1 << 20, 'b'));
    fs::create_directories(p.layout.GAME_DIR);
    std::string how;
    const auto msg = in_child(
        [&]() -> std::string {
            // A mount namespace of the child's own, with / made recursively private so that the
            // tmpfs does not propagate back to the parent's view.
            if (unshare(CLONE_NEWNS) != 0 ||
                mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", p.layout.GAME_DIR.c_str(), "tmpfs", 0, "size=64k") != 0)
                return "no mount";
            const auto m = provision_game(p.layout).warning;
            return m ? *m : std::string("copied");
        },
        &how);
    if (msg == "no mount") GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    // Here the message names the destination in GAME_DIR, the file that did not fit.
    EXPECT_EQ(msg, FAILED + "No space left on device: " + (p.layout.GAME_DIR / "big.pak").string())
        << how;
}

// The launcher's folder, or only the installed game's, on a read-only mount (a mount namespace of
// the child's own): the system's description, the folder named, the advice, and nothing copied.
// The second is an update made impossible after the first install: the old game stays whole.
TEST(ProvisionGame, AReadOnlyFolderIsExplainedWithWhatToDo) {
    const std::string advice =
        "\n\nMove the launcher's folder to one you can write to (a Games "
        "folder in your home or Documents, for example) and start it there.";
    // First round: the launcher's folder is read-only before any install. Second round: only the
    // installed game folder is, when an update arrives.
    for (const bool installed_first : {false, true}) {
        Payload p("build-1");
        fs::create_directories(p.layout.APP_DIR);
        if (installed_first) {
            ASSERT_EQ(provision_game(p.layout).warning, std::nullopt);
            p.update_to_v2();
        }
        const auto read_only = installed_first ? p.layout.GAME_DIR : p.layout.APP_DIR;
        const auto msg = in_child([&]() -> std::string {
            // The folder is bound onto itself, then remounted read-only; the read-only flag takes
            // effect only on the remount step.
            if (unshare(CLONE_NEWNS) != 0 ||
                mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(read_only.c_str(), read_only.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                mount("none", read_only.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                      nullptr) != 0)
                return "no mount";
            const auto result = provision_game(p.layout);
            if (result.game_current()) return "current";
            return result.warning ? *result.warning : std::string("no warning");
        });
        if (msg == "no mount") GTEST_SKIP() << "cannot mount here (needs root)";
        // The message starts with the reason and the read-only folder itself, not a file inside
        // it.
        EXPECT_EQ(msg.rfind(FAILED + "Read-only file system: " + read_only.string(), 0), 0u) << msg;
        // min keeps substr's start from wrapping around when the message is shorter than the
        // advice.
        EXPECT_EQ(msg.substr(msg.size() - std::min(msg.size(), advice.size())), advice) << msg;
        if (installed_first) {
            EXPECT_EQ(read(p.exe), "game v1");
            EXPECT_EQ(_payload_stamp(p.layout.GAME_DIR), "build-1");
        } else {
            // Nothing is created when the launcher's folder is read-only.
            EXPECT_FALSE(fs::exists(p.layout.DATA_DIR));
        }
    }
}

// An installed game folder that refuses changes while the launcher's own folder is writable:
// owned by another user, or marked immutable. The advice names that folder; moving the launcher
// would not help. The old game stays whole.
TEST(ProvisionGame, AGameFolderThatRefusesChangesSaysWhatIsWrongWithIt) {
    const std::string advice =
        "\n\nThe launcher's game folder cannot be changed: it belongs to another user, or it is "
        "locked against changes. Make it yours and writable again, or delete it so that the "
        "launcher sets it up anew, then start the launcher again: ";
    // Only root can give the game folder another owner or set the immutable mark.
    if (geteuid() != 0) GTEST_SKIP() << "needs root (another owner, the immutable mark)";
    const uid_t nobody = 65534;
    for (const std::string how : {"another owner", "immutable"}) {
        SCOPED_TRACE(how);
        Payload p("build-1");
        ASSERT_EQ(provision_game(p.layout).warning, std::nullopt);
        p.update_to_v2();
        int folder = -1;
        if (how == "another owner") {
            // Everything the player's, but the game folder and its files stay root's.
            for (const auto& e : fs::recursive_directory_iterator(p.tmp.path())) {
                // Everything except GAME_DIR and its direct entries goes to 65534, so the child,
                // as that user, can write DATA_DIR but not the game folder.
                if (e.path().parent_path() != p.layout.GAME_DIR && e.path() != p.layout.GAME_DIR) {
                    ASSERT_EQ(lchown(e.path().c_str(), nobody, nobody), 0);
                }
            }
            // The recursive walk skips the temporary root itself, so it is changed here.
            ASSERT_EQ(chown(p.tmp.path().c_str(), nobody, nobody), 0);
        } else {
            // The folder is opened to read and set its flags through ioctl.
            folder = ::open(p.layout.GAME_DIR.c_str(), O_RDONLY | O_DIRECTORY);
            ASSERT_GE(folder, 0);
            int flags = 0;
            // The comma operator sets the immutable bit before the second ioctl; if either call
            // fails, the file system has no such mark and the test skips.
            if (ioctl(folder, FS_IOC_GETFLAGS, &flags) != 0 ||
                (flags |= FS_IMMUTABLE_FL, ioctl(folder, FS_IOC_SETFLAGS, &flags) != 0)) {
                ::close(folder);
                GTEST_SKIP() << "this file system has no immutable mark";
            }
        }
        std::string died;
        const auto msg = in_child(
            [&]() -> std::string {
                // Only the other-owner case drops to 65534; the immutable case stays root, which
                // the mark refuses as well.
                if (how == "another owner" && (setgid(nobody) != 0 || setuid(nobody) != 0))
                    return "cannot become nobody";
                const auto m = provision_game(p.layout).warning;
                return m ? *m : std::string("copied");
            },
            &died);
        // The parent clears the mark after the child has finished, or the temporary folder could
        // not be removed afterwards.
        if (folder >= 0) {
            int flags = 0;
            ioctl(folder, FS_IOC_GETFLAGS, &flags);
            flags &= ~FS_IMMUTABLE_FL;
            ioctl(folder, FS_IOC_SETFLAGS, &flags);
            ::close(folder);
        }
        EXPECT_EQ(msg.rfind(FAILED, 0), 0u) << msg << died;
        // The advice ends with the game folder's path.
        EXPECT_TRUE(msg.ends_with(advice + p.layout.GAME_DIR.string())) << msg;
        // The refused update leaves the v1 executable whole.
        EXPECT_EQ(read(p.exe), "game v1");
    }
}

#endif

}  // namespace
}  // namespace launcher
