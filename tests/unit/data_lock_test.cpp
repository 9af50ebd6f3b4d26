// The data folder's lock: one extraction job at a time in one folder, across processes.
#include "launcher/core/data_lock.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "launcher/core/internal/job.h"
#include "launcher/core/job.h"
#include "support/stfs_builder.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace launcher {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Creates parent folders, so it can also place a file where DATA_DIR or the lock file should go.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The exact text DataLockError carries while the lock is held, which an extraction job also
// reports as its failure.
std::string busy_text(const Layout& layout) {
    return "Another copy of the launcher is extracting the game data into this folder right now "
           "(" +
           layout.DATA_DIR.string() +
           "). Nothing was changed. Wait until it has finished, then try again.";
}

// What a folder holds: every entry's kind, modification time, size and a hash of its bytes.
std::map<fs::path, std::string> snapshot(const fs::path& dir) {
    // A sorted map keyed by path, so two snapshots are equal only when the same entries have the
    // same values. A missing folder gives an empty map.
    std::map<fs::path, std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::string& line = out[e.path()];
        // symlink_status gives the kind of a link itself rather than of what it points to.
        line = std::to_string(static_cast<int>(e.symlink_status().type()));
        line += ' ';
        line += std::to_string(fs::last_write_time(e.path()).time_since_epoch().count());
        if (e.is_regular_file()) {
            const auto bytes = read(e.path());
            line += ' ';
            line += std::to_string(bytes.size());
            line += ' ';
            line += std::to_string(std::hash<std::string>{}(bytes));
        }
    }
    return out;
}

// Keeps the status and failure texts a job reports and drops its progress values.
struct Recorder : JobSink {
    std::vector<std::string> statuses, failures;
    void status(const std::string& t) override { statuses.push_back(t); }
    void progress(double) override {}
    void failure(const std::string& t) override { failures.push_back(t); }
};

struct LockFixture : ::testing::Test {
    test_support::ScopedTempDir tmp;
    // Both folders of the layout lie in tmp/app, so a snapshot of tmp sees everything a job could
    // create.
    Layout layout = make_layout({tmp.path() / "app", tmp.path() / "app"});
    fs::path package = tmp.path() / "sample.pkg";
    std::string digest;

    // Writes the sample package and stores the hash of its xex bytes as the digest passed to
    // run_extraction_job.
    void write_sample() {
        test_support::write_sample_package(package);
        const auto xex = test_support::sample_xex_bytes();
        write(tmp.path() / "xex", std::string(xex.begin(), xex.end()));
        digest = _hash_file(tmp.path() / "xex");
    }
    // Runs a whole extraction job and returns what it reported.
    Recorder extract() {
        Recorder r;
        run_extraction_job(package.string(), layout, digest, r);
        return r;
    }
};

TEST_F(LockFixture, TakenOnceCreatingOnlyTheDataFolderAndTheLockFile) {
    {
        const auto lock = DataLock::acquire(layout);
        EXPECT_TRUE(lock.held());
        EXPECT_EQ(snapshot(layout.APP_DIR).size(), 2u);  // DATA_DIR and the lock file
        EXPECT_TRUE(fs::is_regular_file(data_lock_path(layout)));
        // A second holder, even in this process, is refused while the first one holds it.
        try {
            DataLock::acquire(layout);
            FAIL() << "taken twice";
        } catch (const DataLockError& e) {
            EXPECT_EQ(e.what(), busy_text(layout));
        }
    }
    // Released with its holder; the file stays and is reused.
    EXPECT_TRUE(DataLock::acquire(layout).held());
    DataLock lock = DataLock::acquire(layout);
    // release gives up the lock before the object goes; held() then reports false and the lock is
    // free again.
    lock.release();
    EXPECT_FALSE(lock.held());
    EXPECT_TRUE(DataLock::acquire(layout).held());
}

TEST_F(LockFixture, TheLockFileIsNeverTruncated) {
    // Text already in the lock file is still there after acquire.
    write(data_lock_path(layout), "left by someone");
    EXPECT_TRUE(DataLock::acquire(layout).held());
    EXPECT_EQ(read(data_lock_path(layout)), "left by someone");
}

TEST_F(LockFixture, AFolderInPlaceOfTheLockFileIsRefusedWithItsPath) {
    fs::create_directories(data_lock_path(layout));
    try {
        DataLock::acquire(layout);
        FAIL() << "no error";
    } catch (const DataLockError& e) {
        EXPECT_NE(std::string(e.what()).find(data_lock_path(layout).string()), std::string::npos)
            << e.what();
    }
}

TEST_F(LockFixture, AFileInPlaceOfTheDataFolderIsRefusedWithItsPath) {
    write(layout.DATA_DIR, "not a folder");
    try {
        DataLock::acquire(layout);
        FAIL() << "no error";
    } catch (const DataLockError& e) {
        EXPECT_NE(std::string(e.what()).find(layout.DATA_DIR.string()), std::string::npos)
            << e.what();
    }
}

#ifndef _WIN32

// A second launcher: a forked process that tries to take the lock, reports whether it holds it
// ('1') or not ('0') through a pipe, then keeps it until told to go or killed.
class OtherProcess {
  public:
    // report carries the child's one-byte answer up. go carries no data; its end of file tells the
    // child to release.
    explicit OtherProcess(const Layout& layout) {
        int report[2], go[2];
        if (pipe(report) != 0 || pipe(go) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            close(report[0]);
            close(go[1]);
            alarm(60);  // never outlives a broken test
            char c = '0';
            try {
                const auto lock = DataLock::acquire(layout);
                c = '1';
                (void)!::write(report[1], &c, 1);
                (void)!::read(go[0], &c, 1);  // until the parent closes its end or goes
            } catch (...) {
                (void)!::write(report[1], &c, 1);
            }
            // By now lock has gone out of scope and released. _exit then leaves without running
            // the test program's exit handlers.
            _exit(0);
        }
        close(report[1]);
        close(go[0]);
        report_ = report[0];
        go_ = go[1];
    }
    // Kills the child, so a failed ASSERT never leaves a second holder running.
    ~OtherProcess() { kill9(); }
    OtherProcess(const OtherProcess&) = delete;
    OtherProcess& operator=(const OtherProcess&) = delete;

    // Whether it took the lock; waits at most 10 s for its answer.
    bool holds() {
        pollfd p{report_, POLLIN, 0};
        char c = 0;
        // A child that neither wrote nor closed its end makes poll time out, and the exception
        // fails the test.
        if (poll(&p, 1, 10000) != 1 || ::read(report_, &c, 1) != 1)
            throw std::runtime_error("the other process did not answer");
        return c == '1';
    }
    void finish() {  // lets it release the lock and end
        // Closing go gives the child's read end of file, so it leaves its try block and releases
        // the lock.
        close(go_);
        go_ = -1;
        wait();
    }
    void kill9() {  // ends it as a crash or kill -9 would
        if (pid_ > 0) kill(pid_, SIGKILL);
        wait();
    }

  private:
    // Sets pid_ and both descriptors to -1, so a second call, such as the destructor's after
    // finish, does nothing.
    void wait() {
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
        if (report_ >= 0) close(report_);
        if (go_ >= 0) close(go_);
        report_ = go_ = -1;
    }
    pid_t pid_ = -1;
    int report_ = -1, go_ = -1;
};

TEST_F(LockFixture, FreeLockHeldHereIsRefusedToAnotherProcessUntilReleased) {
    auto lock = DataLock::acquire(layout);
    {
        // Destroyed at the end of this block, so its child is killed before the lock here is
        // released.
        OtherProcess other(layout);
        EXPECT_FALSE(other.holds());
    }
    lock.release();
    OtherProcess other(layout);
    EXPECT_TRUE(other.holds());
    other.finish();
}

TEST_F(LockFixture, ExtractWhileAnotherProcessHoldsItWritesNothingAndSaysSo) {
    write_sample();
    OtherProcess other(layout);
    ASSERT_TRUE(other.holds());
    // Takes a snapshot of all of tmp, so a file the refused job wrote anywhere would show.
    const auto before = snapshot(tmp.path());
    const auto r = extract();
    EXPECT_EQ(r.failures, std::vector<std::string>{busy_text(layout)});
    // The status repeats the failure after the prefix "Extraction failed: ".
    EXPECT_EQ(r.statuses, std::vector<std::string>{"Extraction failed: " + busy_text(layout)});
    EXPECT_EQ(snapshot(tmp.path()), before);
    EXPECT_FALSE(fs::exists(layout.GAME_DATA_DIR));
    other.finish();
    // Once the other one is done, Extract works.
    const auto again = extract();
    EXPECT_TRUE(again.failures.empty()) << again.failures[0];
    EXPECT_TRUE(fs::exists(layout.EXTRACT_MARKER));
}

TEST_F(LockFixture, ExtractBesideAnotherExtractionLeavesTheReadyDataAsItWas) {
    write_sample();
    ASSERT_TRUE(extract().failures.empty());
    // A settings file beside ready data, which the refused job must also leave alone.
    write(layout.CONFIG_PATH, "<launcher/>");
    OtherProcess other(layout);
    ASSERT_TRUE(other.holds());
    const auto before = snapshot(tmp.path());
    const auto r = extract();
    EXPECT_EQ(r.failures, std::vector<std::string>{busy_text(layout)});
    EXPECT_EQ(snapshot(tmp.path()), before);
}

TEST_F(LockFixture, AKilledHolderReleasesIt) {
    write_sample();
    OtherProcess other(layout);
    ASSERT_TRUE(other.holds());
    // SIGKILL gives the child no chance to release, yet the next extraction gets the lock.
    other.kill9();
    const auto r = extract();
    EXPECT_TRUE(r.failures.empty()) << r.failures[0];
}

TEST_F(LockFixture, APlantedLinkOrFifoIsRefusedAndNotFollowed) {
    const auto outside = tmp.path() / "outside.txt";
    write(outside, "precious");
    fs::create_directories(layout.DATA_DIR);
    // The 0600 mode is checked again at the end, so a mode change through the link would show.
    fs::permissions(outside, fs::perms(0600));
    // An existing target and a missing one: the link is refused either way, and nothing is created
    // at the missing path.
    for (const auto& target : {outside, tmp.path() / "missing"}) {
        fs::create_symlink(target, data_lock_path(layout));
        try {
            DataLock::acquire(layout);
            FAIL() << "no error";
        } catch (const DataLockError& e) {
            EXPECT_NE(std::string(e.what()).find(data_lock_path(layout).string()),
                      std::string::npos)
                << e.what();
        }
        // The planted link is left in place, not replaced.
        EXPECT_TRUE(fs::is_symlink(data_lock_path(layout)));
        fs::remove(data_lock_path(layout));
    }
    EXPECT_EQ(read(outside), "precious");
    EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0600));
    EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
    // A FIFO: refused at once (the open does not wait for a writer).
    ASSERT_EQ(mkfifo(data_lock_path(layout).c_str(), 0644), 0);
    alarm(10);  // a blocking open ends the test program instead of hanging it
    EXPECT_THROW(DataLock::acquire(layout), DataLockError);
    // Cancels the alarm, so it cannot end the test program later.
    alarm(0);
}

#endif

}  // namespace
}  // namespace launcher
