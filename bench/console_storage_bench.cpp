// console_storage_bench FOLDER [--size-mb N] [--runs N] [--beside N]: extraction of the sample
// package from a console stick beside the same package as a file in FOLDER (same storage), and
// finding the game on a stick with N other packages beside it: time, bytes read, peak memory.
// Prints figures; asserts nothing.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fatx/console_storage.h"
#include "figures.h"
#include "launcher/core/internal/job.h"
#include "launcher/core/job.h"
#include "launcher/core/package_source.h"
#include "stfs_extract/stfs_package.h"
#include "support/fatx_builder.h"
#include "support/file_io.h"
#include "support/stfs_builder.h"

namespace {

namespace fs = std::filesystem;

// Bytes this process has read through system calls so far.
long long bytes_read() {
    // The kernel's rchar counts every byte handed back by read-like system calls, page-cache hits
    // included, so the figure is what the code asked for rather than what the disk delivered. It
    // gives -1 when no rchar line is found.
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

// seconds is wall time seen by the parent, fork and reaping included; peak_kib is the child's
// ru_maxrss, which Linux reports in KiB.
struct Run {
    double seconds;
    long peak_kib;
};

// `work` in a child of its own, so that its peak memory is its own.
Run in_child(const std::function<void()>& work) {
    // The clock starts before fork, so each run's seconds include creating and reaping the child
    // as well as `work`.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    // In the child, _exit ends it without running the inherited destructors or flushing stdio
    // buffers copied from the parent. A thrown exception prints its message and exits with status
    // 1, which the parent turns into a failed bench.
    if (pid == 0) {
        try {
            work();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    rusage usage{};
    // wait4 returns the rusage of this child alone, so ru_maxrss is the peak of the one run.
    wait4(pid, &status, 0, &usage);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A crash or nonzero exit ends the whole bench with status 1 instead of recording a time for a
    // run that did not finish.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "a run failed\n");
        std::exit(1);
    }
    return {seconds, usage.ru_maxrss};
}

using bench::median;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: console_storage_bench FOLDER [--size-mb N] [--runs N] [--beside N]\n",
                   stderr);
        return 2;
    }
    const fs::path folder = argv[1];
    std::uint64_t size_mb = 200, runs = 5, beside = 1000;
    // Options are read in flag/value pairs. Any flag other than --size-mb or --runs sets `beside`,
    // and a last flag with no value is ignored.
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const std::uint64_t n = std::strtoull(argv[i + 1], nullptr, 10);
        (arg == "--size-mb" ? size_mb : arg == "--runs" ? runs : beside) = n;
    }
    fs::create_directories(folder);
    const auto xex_path = folder / "xex";
    test_support::write_file(xex_path, test_support::sample_xex_bytes());
    // The digest of the sample default.xex is what open_game_package is given to recognise the
    // game among the stick's packages.
    const std::string digest = launcher::_hash_file(xex_path);

    // Held only while written: each run's peak memory must be its own, not the builder's.
    auto package = test_support::build_package(
        test_support::sample_package_recipe({.size_mb = size_mb, .extra_files = 25}));
    // The same package bytes go both to a plain file and onto the stick image, so both sides
    // extract identical content.
    const fs::path plain = folder / "plain.pkg";
    test_support::write_file(plain, package);
    test_support::FatxLayout stick{.medium = test_support::FatxMedium::stick};
    const std::string game_at = "Content/E000000000000001/584109C2/000D0000/5A8B1C2D3E4F";
    stick.files.push_back({game_at, package});
    // The data area is the package's whole MiB plus 64 MiB of headroom. For example, a 200.4 MiB
    // package gives (200 + 64) << 20, which is 264 MiB.
    stick.data_bytes = (package.size() / (1 << 20) + 64) << 20;
    const auto image = test_support::write_fatx(folder / "stick", stick);
    // This is read before the vector is emptied on the next line.
    const double package_mib = static_cast<double>(package.size()) / (1 << 20);
    // Swapping with an empty vector gives its capacity back, which clear() would keep.
    // malloc_trim(0) below then returns freed heap to the system before any child is forked.
    std::vector<std::uint8_t>().swap(package);
    std::vector<test_support::FatxFile>().swap(stick.files);

    const fs::path out = folder / "out";
    // `out` is removed first so every run writes into an empty folder. The stick side's time also
    // includes finding the game package by its digest.
    const auto extract = [&](bool from_stick) {
        fs::remove_all(out);
        if (from_stick) {
            const auto found = launcher::open_game_package(image.source / "Data0000", digest);
            found.package.extract_all(out, {}, {.durable = true});
        } else {
            stfs_extract::StfsPackage(plain).extract_all(out, {}, {.durable = true});
        }
    };
    malloc_trim(0);
    std::vector<double> plain_times, stick_times;
    long plain_peak = 0, stick_peak = 0;
    for (std::uint64_t r = 0; r < runs; ++r) {
        // Dirty pages left by the previous run are flushed before each child, so their write-back
        // does not fall inside the next measurement.
        sync();
        const Run a = in_child([&] { extract(false); });
        sync();
        const Run b = in_child([&] { extract(true); });
        plain_times.push_back(a.seconds);
        stick_times.push_back(b.seconds);
        // Peak memory is the worst run, not a median.
        plain_peak = std::max(plain_peak, a.peak_kib);
        stick_peak = std::max(stick_peak, b.peak_kib);
    }
    std::printf("extraction of a %.0f MiB package, median of %llu, until on disk:\n", package_mib,
                static_cast<unsigned long long>(runs));
    std::printf("  as a file   %.3f s, peak %.1f MiB\n", median(plain_times), plain_peak / 1024.0);
    std::printf(
        "  on a stick  %.3f s, peak %.1f MiB (the stick found and the game's default.xex "
        "checked first)\n",
        median(stick_times), stick_peak / 1024.0);
    // The targets are only printed. Nothing here checks them.
    std::printf("  stick / file: %.2fx (target <= 1.15x; peak target <= 64 MiB)\n",
                median(stick_times) / median(plain_times));

    // Finding the game among `beside` other packages.
    test_support::FatxLayout full{.medium = test_support::FatxMedium::stick};
    full.files.push_back(
        {game_at, test_support::build_package(test_support::sample_package_recipe())});
    // `stored` adds up the package bytes placed on the crowded stick, and it is sized with the
    // same rule as above.
    std::uint64_t stored = full.files.back().bytes.size();
    // Each neighbour is a save package holding 60000 pseudo-random bytes seeded with n, under
    // another title folder. The name is n in eight hex digits, so n = 26 gives SAVE0000001A.
    for (std::uint64_t n = 0; n < beside; ++n) {
        test_support::PackageRecipe other;
        other.content_type = 0x00000001;
        other.display_name = "Saved game";
        other.files.push_back(
            {.name = "save.dat", .bytes = test_support::pseudo_random_bytes(60000, n)});
        char name[32];
        std::snprintf(name, sizeof name, "SAVE%08llX", static_cast<unsigned long long>(n));
        full.files.push_back({std::string("Content/E000000000000001/4D5307E6/00000001/") + name,
                              test_support::build_package(other)});
        stored += full.files.back().bytes.size();
    }
    full.data_bytes = (stored / (1 << 20) + 64) << 20;
    const auto crowded = test_support::write_fatx(folder / "crowded", full);
    // The file bytes are released before forking, for the same reason as above.
    std::vector<test_support::FatxFile>().swap(full.files);
    malloc_trim(0);
    std::vector<double> find_times;
    long long read_bytes = 0;
    long find_peak = 0;
    for (std::uint64_t r = 0; r < runs; ++r) {
        // Bytes read are counted inside the child around the open call alone. The figure goes back
        // to the parent through the file `read`, because the child's memory is not shared with it.
        const Run run = in_child([&] {
            const long long before = bytes_read();
            launcher::open_game_package(crowded.source, digest);
            const long long after = bytes_read();
            std::ofstream(folder / "read") << after - before;
        });
        find_times.push_back(run.seconds);
        find_peak = std::max(find_peak, run.peak_kib);
        // Each run overwrites read_bytes, so the printed figure is the last run's.
        std::ifstream(folder / "read") >> read_bytes;
    }
    std::printf(
        "finding the game on a stick with %llu packages beside it (%.1f MiB of files), "
        "median of %llu:\n",
        static_cast<unsigned long long>(beside), static_cast<double>(stored) / (1 << 20),
        static_cast<unsigned long long>(runs));
    std::printf(
        "  %.3f s, %.2f MiB read (folders, headers, the game checked and its default.xex "
        "hashed), peak %.1f MiB\n",
        median(find_times), static_cast<double>(read_bytes) / (1 << 20), find_peak / 1024.0);
    // Only the images and the extraction output are removed, while the xex and plain.pkg stay in
    // FOLDER.
    fs::remove_all(folder / "stick");
    fs::remove_all(folder / "crowded");
    fs::remove_all(out);
    return 0;
}
