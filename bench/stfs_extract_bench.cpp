// stfs_extract_bench PACKAGE [--runs N] [--work DIR]: times extract_all against the floor (read the
// package once, write the same output bytes straight from it, RAWFiles copies included) and
// reports each one's peak resident memory. Every measured run is a child process of its own, so
// that its peak memory is its own. Figures, not assertions.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "files/files.h"
#include "stfs_extract/required_files.h"
#include "stfs_extract/stfs_package.h"

namespace {

namespace fs = std::filesystem;
using stfs_extract::StfsPackage;

struct Span {
    std::uint64_t offset;
    std::uint64_t length;
};

// One output file of the floor: where its bytes lie in the package.
struct PlannedFile {
    std::string name;
    std::vector<Span> spans;
    bool required;
};

struct Plan {
    std::uint64_t package_size = 0;
    std::uint64_t largest_file = 0;
    std::uint64_t output_bytes = 0;
    std::vector<PlannedFile> files;
};

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "stfs_extract_bench: %s\n", message.c_str());
    std::exit(1);
}

Plan make_plan(const fs::path& package_path) {
    const StfsPackage package(package_path);
    Plan plan;
    plan.package_size = package.data().size();
    for (const auto& entry : package.list_files()) {
        if (entry.file_size == 0) continue;
        PlannedFile file{entry.name, {}, stfs_extract::is_required_file(entry.name)};
        std::uint64_t left = entry.file_size;
        for (std::uint64_t block = entry.start_block; left > 0; ++block) {
            const auto bytes = package._read_block(block);
            if (bytes.empty()) break;
            const std::uint64_t offset =
                static_cast<std::uint64_t>(bytes.data() - package.data().data());
            const std::uint64_t length = std::min<std::uint64_t>(bytes.size(), left);
            if (!file.spans.empty() &&
                file.spans.back().offset + file.spans.back().length == offset) {
                file.spans.back().length += length;
            } else {
                file.spans.push_back({offset, length});
            }
            left -= length;
        }
        const std::uint64_t size = entry.file_size - left;
        plan.largest_file = std::max(plan.largest_file, size);
        plan.output_bytes += size * (file.required ? 2 : 1);
        plan.files.push_back(std::move(file));
    }
    return plan;
}

void write_gathered(const fs::path& path, const std::vector<std::uint8_t>& data,
                    const std::vector<Span>& spans) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) die(files::describe({errno, std::generic_category()}, path));
    std::vector<iovec> iov;
    for (const Span& s : spans) {
        iov.push_back({const_cast<std::uint8_t*>(data.data() + s.offset), s.length});
    }
    std::size_t first = 0;
    while (first < iov.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
        ssize_t written = ::writev(fd, iov.data() + first, count);
        if (written < 0) die(files::describe({errno, std::generic_category()}, path));
        while (written > 0) {
            const auto step =
                std::min<std::size_t>(static_cast<std::size_t>(written), iov[first].iov_len);
            iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + step;
            iov[first].iov_len -= step;
            written -= static_cast<ssize_t>(step);
            if (iov[first].iov_len == 0) ++first;
        }
    }
    if (::close(fd) != 0) die(files::describe({errno, std::generic_category()}, path));
}

void run_floor(const fs::path& package_path, const Plan& plan, const fs::path& out) {
    std::vector<std::uint8_t> data;
    if (const auto ec = files::read_file(package_path, data))
        die(files::describe(ec, package_path));
    fs::create_directories(out / "RAWFiles");
    for (const auto& file : plan.files) {
        write_gathered(out / file.name, data, file.spans);
        if (file.required) write_gathered(out / "RAWFiles" / file.name, data, file.spans);
    }
}

void run_extract(const fs::path& package_path, const fs::path& out) {
    try {
        StfsPackage(package_path).extract_all(out);
    } catch (const std::exception& error) {
        die(error.what());
    }
}

struct Measurement {
    double seconds;
    long peak_rss_kib;
};

// Runs `body` in a child process; its wall time (measured inside) and peak resident memory.
template <typename Body>
Measurement measure(Body body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) die("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        ::close(pipe_fds[0]);
        const auto start = std::chrono::steady_clock::now();
        body();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (::write(pipe_fds[1], &seconds, sizeof seconds) != sizeof seconds) std::_Exit(1);
        std::_Exit(0);
    }
    ::close(pipe_fds[1]);
    Measurement m{0, 0};
    if (::read(pipe_fds[0], &m.seconds, sizeof m.seconds) != sizeof m.seconds)
        die("a measured run failed");
    ::close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        die("a measured run failed");
    }
    m.peak_rss_kib = usage.ru_maxrss;
    return m;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double mib(std::uint64_t bytes) {
    return static_cast<double>(bytes) / (1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: stfs_extract_bench PACKAGE [--runs N] [--work DIR]\n", stderr);
        return 2;
    }
    const fs::path package_path = files::path_from_utf8(argv[1]);
    int runs = 5;
    fs::path work = package_path.parent_path();
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (arg == "--work")
            work = files::path_from_utf8(argv[i + 1]);
        else
            die("unknown option " + arg);
    }
    if (work.empty()) work = ".";

    // Planning also warms the page cache, so that every measured run reads the package alike.
    const Plan plan = make_plan(package_path);
    std::vector<double> floor_times, extract_times;
    long floor_peak = 0, extract_peak = 0;
    for (int r = 0; r < runs; ++r) {
        const fs::path floor_out = work / ("bench-floor-" + std::to_string(r)) / "game_data";
        const fs::path extract_out = work / ("bench-extract-" + std::to_string(r)) / "game_data";
        // Alternate the order so that neither side always runs after the other.
        for (int k = 0; k < 2; ++k) {
            // Flush earlier runs' dirty pages first, so that their write-back does not land
            // inside this measurement.
            ::sync();
            if ((r + k) % 2 == 0) {
                const auto m = measure([&] { run_floor(package_path, plan, floor_out); });
                floor_times.push_back(m.seconds);
                floor_peak = std::max(floor_peak, m.peak_rss_kib);
            } else {
                const auto m = measure([&] { run_extract(package_path, extract_out); });
                extract_times.push_back(m.seconds);
                extract_peak = std::max(extract_peak, m.peak_rss_kib);
            }
        }
        std::error_code ignored;
        fs::remove_all(floor_out.parent_path(), ignored);
        fs::remove_all(extract_out.parent_path(), ignored);
    }

    const double t_extract = median(extract_times);
    const double t_floor = median(floor_times);
    const double best_extract = *std::min_element(extract_times.begin(), extract_times.end());
    const double best_floor = *std::min_element(floor_times.begin(), floor_times.end());
    const std::uint64_t budget = plan.package_size + plan.largest_file + (32u << 20);
    std::printf("package            %.1f MiB, %zu files, largest %.1f MiB, %.1f MiB written\n",
                mib(plan.package_size), plan.files.size(), mib(plan.largest_file),
                mib(plan.output_bytes));
    std::printf("extract_all        %.3f s median, %.3f s best of %d\n", t_extract, best_extract,
                runs);
    std::printf(
        "floor              %.3f s median, %.3f s best (read once + write the same bytes)\n",
        t_floor, best_floor);
    std::printf("ratio              %.2fx median, %.2fx best (target <= 1.20x)\n",
                t_extract / t_floor, best_extract / best_floor);
    std::printf("peak RSS extract   %.1f MiB (package + largest = %.1f MiB; target <= %.1f MiB)\n",
                extract_peak / 1024.0, mib(plan.package_size + plan.largest_file), mib(budget));
    std::printf("peak RSS floor     %.1f MiB\n", floor_peak / 1024.0);
    return 0;
}
