// The extraction job on Windows (run under wine by windows_job.sh) beside the reader alone: the
// reader with its flushes plus the digest of default.xex and a flushed marker ("tool"), and the
// whole job as the Extract click runs it, window aside ("job"), each run in a fresh folder,
// alternating. Prints figures; asserts nothing.
//   windows_job_bench PACKAGE XEX_SHA256 WORK_DIR [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "figures.h"
#include "files/files.h"
#include "launcher/core/game_files.h"
#include "launcher/core/internal/job.h"
#include "launcher/core/job.h"
#include "stfs_extract/stfs_package.h"

namespace {

namespace fs = std::filesystem;
using bench::clock_type;
using bench::seconds_since;

using bench::median;

launcher::Layout fresh_layout(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(files::system_path(dir), ec);
    fs::create_directories(files::system_path(dir));
    return launcher::make_layout({dir, dir});
}

struct QuietSink : launcher::JobSink {
    std::string failed;
    void status(const std::string&) override {}
    void progress(double) override {}
    void failure(const std::string& text) override { failed = text; }
};

double time_tool(const fs::path& package, const fs::path& dir) {
    const auto layout = fresh_layout(dir);
    const auto t0 = clock_type::now();
    const stfs_extract::StfsPackage pkg(package);
    pkg.extract_all(layout.GAME_DATA_DIR, {},
                    {.durable = true, .second_copies = launcher::game_second_copies()});
    const auto digest = launcher::_hash_file(layout.GAME_DATA_DIR / "default.xex");
    files::replace_file(layout.EXTRACT_MARKER, digest, files::Durability::contents_and_name);
    return seconds_since(t0);
}

// Every extracted file read back and hashed on one thread, as the marker's digests are.
double time_hash_back(const fs::path& dir) {
    const auto layout = launcher::make_layout({dir, dir});
    const auto t0 = clock_type::now();
    for (const auto& e : fs::recursive_directory_iterator(files::system_path(layout.GAME_DATA_DIR)))
        if (e.is_regular_file()) launcher::_hash_file(e.path());
    return seconds_since(t0);
}

double time_job(const fs::path& package, const std::string& digest, const fs::path& dir) {
    const auto layout = fresh_layout(dir);
    QuietSink sink;
    const auto t0 = clock_type::now();
    launcher::run_extraction_job(files::path_to_utf8(package), layout, digest, sink);
    const double s = seconds_since(t0);
    if (!sink.failed.empty()) std::fprintf(stderr, "job failed: %s\n", sink.failed.c_str());
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: windows_job_bench PACKAGE XEX_SHA256 WORK_DIR [--runs N]\n");
        return 2;
    }
    const fs::path package = files::path_from_utf8(argv[1]);
    const std::string digest = argv[2];
    const fs::path work = files::path_from_utf8(argv[3]);
    const int runs = argc >= 6 && std::string(argv[4]) == "--runs" ? std::stoi(argv[5]) : 5;
    std::vector<double> tool, job, hash;
    time_tool(package, work);  // warms the cache for both sides
    for (int r = 0; r < runs; ++r) {
        tool.push_back(time_tool(package, work));
        hash.push_back(time_hash_back(work));
        job.push_back(time_job(package, digest, work));
    }
    std::error_code ec;
    fs::remove_all(files::system_path(work), ec);
    const double t = median(tool), j = median(job);
    std::printf(
        "runs %d: reader + flushes + digest %.3f s, job %.3f s, job/reader %.2f; "
        "every file read back and hashed on one thread %.3f s\n",
        runs, t, j, j / t, median(hash));
    return 0;
}
