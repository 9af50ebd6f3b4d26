// The extraction job's cost over the reader: the job's time from the Extract click to its final
// refresh (in a real window), beside extract_all plus the digest of default.xex alone, without
// and with the job's flushes (so their cost shows: run it on disk, not tmpfs); and the
// digest's throughput beside sha256sum on the same file. Prints figures; asserts nothing.
//   job_bench PACKAGE XEX_SHA256 [--runs N] [--work DIR]     (needs a display)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "files/files.h"
#include "launcher/core/game_files.h"
#include "launcher/core/internal/job.h"
#include "launcher/core/job.h"
#include "stfs_extract/stfs_package.h"
#include "support/app_door.h"

namespace {

namespace fs = std::filesystem;
using bench::clock_type;
using bench::seconds_since;

using bench::median;

launcher::Layout fresh_layout(const fs::path& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    return launcher::make_layout({dir, dir});
}

double time_job(const fs::path& package, const std::string& digest, const fs::path& dir) {
    tk::Interp interp({}, launcher::TCL_SYSTEM_ENCODING);
    interp.call({"proc", "tk_messageBox", "args", "puts stderr \"dialog: $args\"; return ok"});
    launcher::LauncherApp app(interp, fresh_layout(dir), digest);
    interp.set_var(launcher::LauncherApp::PACKAGE_PATH, files::path_to_utf8(package));
    const auto t0 = clock_type::now();
    launcher::AppDoor{app}._extract_clicked();
    while (app.job_running()) interp.do_one_event();
    return seconds_since(t0);
}

// extract_all and the digest; "durable": with the job's flushes and its flushed marker;
// "synced": without them, but followed by one sync, the least that puts the same bytes on disk.
double time_reader_and_digest(const fs::path& package, const fs::path& dir,
                              const std::string& what) {
    const bool durable = what == "durable";
    const auto layout = fresh_layout(dir);
    const auto t0 = clock_type::now();
    // On a thread of its own like the job, so only the job's own work differs.
    std::thread([&] {
        const stfs_extract::StfsPackage pkg(package);
        pkg.extract_all(layout.GAME_DATA_DIR, {},
                        {.durable = durable, .second_copies = launcher::game_second_copies()});
        const auto digest = launcher::_hash_file(layout.GAME_DATA_DIR / "default.xex");
        if (durable)
            files::replace_file(layout.EXTRACT_MARKER, digest,
                                files::Durability::contents_and_name);
        if (what == "synced") ::sync();
    }).join();
    return seconds_since(t0);
}

// The package's checks alone: opening (tables, listing), the links of every file, then every
// block read and hashed without writing, as `stfs-extract --check` does.
double time_checks(const fs::path& package) {
    const auto t0 = clock_type::now();
    const stfs_extract::StfsPackage pkg(package);
    pkg.check_links();
    for (const auto& entry : pkg.list_files()) pkg.check_file(entry);
    return seconds_since(t0);
}

// Runs one measurement in a child process of its own, so that neither side inherits the
// other's warmed-up heap, and returns its seconds.
double in_child(const char* self, const char* what, const fs::path& package,
                const std::string& digest, const fs::path& dir) {
    std::string cmd;
    for (const std::string& part :
         {std::string("'"), std::string(self), std::string("' --one "), std::string(what),
          std::string(" '"), package.string(), std::string("' "), digest, std::string(" '"),
          dir.string(), std::string("'")})
        cmd += part;
    std::FILE* p = popen(cmd.c_str(), "r");
    double seconds = -1;
    if (p && std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
    if (p) pclose(p);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--one") {
        const fs::path package = files::path_from_utf8(argv[3]);
        const std::string what = argv[2];
        const double s = what == "job"      ? time_job(package, argv[4], argv[5])
                         : what == "checks" ? time_checks(package)
                                            : time_reader_and_digest(package, argv[5], what);
        std::printf("%.6f\n", s);
        return 0;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: job_bench PACKAGE XEX_SHA256 [--runs N] [--work DIR]\n");
        return 2;
    }
    const fs::path package = files::path_from_utf8(argv[1]);
    const std::string digest = argv[2];
    int runs = 5;
    fs::path work = fs::temp_directory_path() / "job-bench";
    for (int i = 3; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--work") work = argv[i + 1];
    }
    std::vector<double> job, floor, durable, synced, checks;
    for (int r = 0; r < runs; ++r) {  // rotating, so all see the same disk state
        // Each side goes first in turn, so none always follows another.
        for (int side = 0; side < 4; ++side) {
            std::system("sync");
            switch ((r + side) % 4) {
                case 3:
                    synced.push_back(in_child(argv[0], "synced", package, digest, work / "synced"));
                    break;
                case 0:
                    job.push_back(in_child(argv[0], "job", package, digest, work / "job"));
                    break;
                case 1:
                    floor.push_back(in_child(argv[0], "floor", package, digest, work / "floor"));
                    break;
                default:
                    durable.push_back(
                        in_child(argv[0], "durable", package, digest, work / "durable"));
            }
        }
    }
    for (int r = 0; r < runs; ++r)
        checks.push_back(in_child(argv[0], "checks", package, digest, work / "checks"));
    // Throughput on the largest extracted file, which the floor run left on disk.
    fs::path largest;
    std::uintmax_t largest_size = 0;
    for (const auto& e : fs::directory_iterator(work / "floor" / "RozozAzoro-Data" / "game_data"))
        if (e.is_regular_file() && e.file_size() > largest_size) {
            largest = e.path();
            largest_size = e.file_size();
        }
    std::vector<double> ours, theirs;
    const std::string cmd = "sha256sum '" + largest.string() + "' >/dev/null";
    for (int r = 0; r < runs; ++r) {
        auto t0 = clock_type::now();
        launcher::_hash_file(largest);
        ours.push_back(seconds_since(t0));
        t0 = clock_type::now();
        if (std::system(cmd.c_str()) != 0) return 1;
        theirs.push_back(seconds_since(t0));
    }
    const double mib = static_cast<double>(largest_size) / (1 << 20);
    std::printf("runs:                                   %d\n", runs);
    std::printf("job, click to final refresh (median):   %.3f s\n", median(job));
    std::printf("extract_all + digest of default.xex:    %.3f s\n", median(floor));
    std::printf("the same with the job's flushes:        %.3f s: flushes cost %+.3f s (%+.1f%%)\n",
                median(durable), median(durable) - median(floor),
                (median(durable) / median(floor) - 1) * 100);
    std::printf(
        "without them, then one sync:            %.3f s: flushes cost %+.3f s over it (%+.1f%%)\n",
        median(synced), median(durable) - median(synced),
        (median(durable) / median(synced) - 1) * 100);
    std::printf("job overhead over the flushed one:      %+.1f%% (target < 5%%)\n",
                (median(job) / median(durable) - 1) * 100);
    std::printf(
        "the package's checks alone:             %.3f s (opening, links, every block "
        "hashed; in the job they run beside the writes)\n",
        median(checks));
    std::printf("digest of %s (%.1f MiB): ours %.0f MiB/s, sha256sum %.0f MiB/s\n",
                largest.filename().string().c_str(), mib, mib / median(ours), mib / median(theirs));
    fs::remove_all(work);
    return 0;
}
