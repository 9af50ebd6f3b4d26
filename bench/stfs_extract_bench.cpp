// stfs_extract_bench PACKAGE [--runs N] [--work DIR]: times extract_all against the floor (read the
// package once, write the same output bytes straight from it, RAWFiles copies included), each
// until its output is on disk, extract_all with its per-file flushes, and the checks of every
// block alone (what extract_all adds over the floor); reports each one's peak
// resident memory. Every measured run is a child process of its own, so
// that its peak memory is its own. Figures, not assertions.
#include <fcntl.h>
#include <linux/fs.h>  // FICLONE, FICLONERANGE
#include <sys/ioctl.h>
#undef BLOCK_SIZE  // the kernel header's, not the package's
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "files/files.h"
#include "launcher/core/game_files.h"
#include "stfs_extract/internal/hash_pool.h"
#include "stfs_extract/internal/package_reader.h"
#include "stfs_extract/stfs_package.h"
#include "support/file_io.h"
#include "support/stfs_builder.h"

namespace {

namespace fs = std::filesystem;
using stfs_extract::StfsPackage;

// A byte range of the package, given as start offset and length.
struct Span {
    std::uint64_t offset;
    std::uint64_t length;
};

// One output file of the floor: where its bytes lie in the package.
struct PlannedFile {
    std::string name;
    std::vector<Span> spans;
    // true for names launcher::is_required_file accepts. These are written a second time under
    // RAWFiles.
    bool required;
};

// output_bytes counts each required file twice, and files holds only the non-empty entries.
struct Plan {
    std::uint64_t package_size = 0;
    std::uint64_t largest_file = 0;
    std::uint64_t output_bytes = 0;
    std::vector<PlannedFile> files;
};

// It prints with the bench's prefix and exits with status 1. Inside a measured child, measure's
// parent then reports the run as failed.
[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "stfs_extract_bench: %s\n", message.c_str());
    std::exit(1);
}

// For each listed file it walks the block chain from start_block for the file's size rounded up to
// whole blocks (10000 bytes with 4 KiB blocks gives 3 blocks). It then turns the chain's runs into
// byte spans cut to the file size.
Plan make_plan(const fs::path& package_path) {
    const StfsPackage package(package_path);
    Plan plan;
    plan.package_size = package.size();
    for (const auto& entry : package.list_files()) {
        // The floors create no output for empty files.
        if (entry.file_size == 0) continue;
        PlannedFile file{entry.name, {}, launcher::is_required_file(entry.name)};
        const auto runs = stfs_extract::reader_of(package)._chain(
            entry.start_block,
            (entry.file_size + stfs_extract::BLOCK_SIZE - 1) / stfs_extract::BLOCK_SIZE,
            entry.name);
        for (const auto& span : stfs_extract::reader_of(package)._spans(runs, entry.file_size))
            file.spans.push_back({span.offset, span.bytes});
        const std::uint64_t size = entry.file_size;
        plan.largest_file = std::max(plan.largest_file, size);
        // A required file of 1 MiB adds 2 MiB, once for the file and once for its RAWFiles copy.
        plan.output_bytes += size * (file.required ? 2 : 1);
        plan.files.push_back(std::move(file));
    }
    return plan;
}

// It writes the spans in order from the in-memory package with writev, using one iovec per span,
// so the file's bytes land contiguously.
void write_gathered(const fs::path& path, const std::vector<std::uint8_t>& data,
                    const std::vector<Span>& spans) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) die(files::describe({errno, std::generic_category()}, path));
    std::vector<iovec> iov;
    for (const Span& s : spans) {
        // iovec's iov_base is non-const, but writev only reads from it.
        iov.push_back({const_cast<std::uint8_t*>(data.data() + s.offset), s.length});
    }
    std::size_t first = 0;
    while (first < iov.size()) {
        // A single call takes at most IOV_MAX entries, so long span lists go out in batches.
        const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
        ssize_t written = ::writev(fd, iov.data() + first, count);
        if (written < 0) die(files::describe({errno, std::generic_category()}, path));
        // A short write moves the cursor past what was consumed. For example, with iovecs of 4096,
        // 4096 and 100 bytes and 5000 written, the first is done, and the second starts 904 bytes
        // in with 3192 left. The next writev resumes there.
        while (written > 0) {
            const auto step =
                std::min<std::size_t>(static_cast<std::size_t>(written), iov[first].iov_len);
            iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + step;
            iov[first].iov_len -= step;
            written -= static_cast<ssize_t>(step);
            if (iov[first].iov_len == 0) ++first;
        }
    }
    // close can report a write error, so its result is checked too.
    if (::close(fd) != 0) die(files::describe({errno, std::generic_category()}, path));
}

// It reads the whole package into memory once, so this floor's peak memory is roughly the
// package's size.
void run_floor(const fs::path& package_path, const Plan& plan, const fs::path& out) {
    std::vector<std::uint8_t> data;
    if (const auto ec = test_support::read_file(package_path, data))
        die(files::describe(ec, package_path));
    // RAWFiles is created whether or not any file is required.
    fs::create_directories(out / "RAWFiles");
    for (const auto& file : plan.files) {
        write_gathered(out / file.name, data, file.spans);
        if (file.required) write_gathered(out / "RAWFiles" / file.name, data, file.spans);
    }
}

// The same bytes through one reused buffer: no page faults for a package-sized buffer, which on
// some virtual machines cost more than the copying itself.
void run_streamed_floor(const fs::path& package_path, const Plan& plan, const fs::path& out) {
    // Each span is copied in pread chunks of up to 1 MiB, and each chunk goes to the file and, if
    // required, to its RAWFiles copy.
    const int in = ::open(package_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) die(files::describe({errno, std::generic_category()}, package_path));
    fs::create_directories(out / "RAWFiles");
    std::vector<std::uint8_t> buffer(1 << 20);
    for (const auto& file : plan.files) {
        std::vector<int> fds;
        // The break after the first open leaves non-required files with a single descriptor.
        for (const fs::path& path : {out / file.name, out / "RAWFiles" / file.name}) {
            fds.push_back(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
            if (fds.back() < 0) die(files::describe({errno, std::generic_category()}, path));
            if (!file.required) break;
        }
        for (const Span& span : file.spans) {
            for (std::uint64_t done = 0; done < span.length;) {
                const auto take = static_cast<std::size_t>(
                    std::min<std::uint64_t>(span.length - done, buffer.size()));
                const ssize_t got =
                    ::pread(in, buffer.data(), take, static_cast<off_t>(span.offset + done));
                // A return of 0, which is a read past the package's end, is fatal like an error.
                if (got <= 0) die("short read of the package");
                for (const int fd : fds) {
                    // A partial write is not retried and ends the bench.
                    if (::write(fd, buffer.data(), static_cast<std::size_t>(got)) != got)
                        die("short write");
                }
                done += static_cast<std::uint64_t>(got);
            }
        }
        for (const int fd : fds) ::close(fd);
    }
    ::close(in);
}

// Whether the file system at `folder` shares extents (a trial clone of the package).
bool clones_here(const fs::path& package_path, const fs::path& folder) {
    // It tries to clone the whole package into a probe file. Success means the file system at
    // `folder` shares extents with the package's. The ioctl fails where extents cannot be shared,
    // for instance across file systems. The probe is unlinked either way.
    const fs::path probe = folder / "clone-probe";
    const int in = ::open(package_path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const bool cloned = in >= 0 && out >= 0 && ::ioctl(out, FICLONE, in) == 0;
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    ::unlink(probe.c_str());
    return cloned;
}

// The clone path's own floor: the same clones as extract_all (whole blocks of each run, the
// copies in RAWFiles cloned from the outputs) and every cloned byte read back from the output,
// on as many threads as the pool has, in reads of 256 KiB, file by file; nothing hashed, the
// partial last blocks not written.
void run_read_back(const fs::path& package_path, const Plan& plan, const fs::path& out) {
    const int in = ::open(package_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) die(files::describe({errno, std::generic_category()}, package_path));
    fs::create_directories(out / "RAWFiles");
    // The main thread plus threads - 1 workers all read, and the barrier counts all `threads` of
    // them.
    const unsigned threads = stfs_extract::HashPool::default_cores();
    constexpr std::uint64_t READ = 256 << 10;
    int fd = -1;
    std::uint64_t length = 0;
    // Every thread claims its next 256 KiB by fetch_add on this shared cursor, so the chunks are
    // spread without a lock. fd, length and next are set by the main thread before the barrier,
    // which makes them visible to the workers.
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> stopping{false};
    std::barrier sync(static_cast<std::ptrdiff_t>(threads));
    const auto read_share = [&] {
        std::vector<std::uint8_t> buffer(READ);
        // fetch_add can push `next` past `length`. A claim at or beyond `length` just ends that
        // thread's share.
        for (std::uint64_t at; (at = next.fetch_add(READ)) < length;) {
            const auto take = static_cast<std::size_t>(std::min(READ, length - at));
            if (::pread(fd, buffer.data(), take, static_cast<off_t>(at)) !=
                static_cast<ssize_t>(take))
                die("short read back");
        }
    };
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) {
        // Each worker waits at the first barrier until a file is ready, then reads its share. The
        // second barrier keeps the main thread from closing fd until all reads are done. After
        // release it checks `stopping` before reading.
        workers.emplace_back([&] {
            for (;;) {
                sync.arrive_and_wait();
                if (stopping) return;
                read_share();
                sync.arrive_and_wait();
            }
        });
    }
    for (const auto& file : plan.files) {
        const fs::path path = out / file.name;
        const int w = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (w < 0) die(files::describe({errno, std::generic_category()}, path));
        std::uint64_t cloned = 0;
        for (const Span& span : file.spans) {
            // Only whole package blocks are cloned. A 10000-byte span with 4 KiB blocks clones
            // 8192 bytes, and the 1808 left over stay unwritten.
            const std::uint64_t whole =
                span.length / stfs_extract::BLOCK_SIZE * stfs_extract::BLOCK_SIZE;
            file_clone_range range{.src_fd = in,
                                   .src_offset = span.offset,
                                   .src_length = whole,
                                   .dest_offset = cloned};
            if (whole > 0 && ::ioctl(w, FICLONERANGE, &range) != 0) die("FICLONERANGE failed");
            cloned += whole;
            // Cloning stops at the first span with a partial block, so the output's bytes past
            // `cloned` are never written.
            if (whole < span.length) break;
        }
        // The workers read the clone back through this shared read-only descriptor. Only the first
        // `cloned` bytes are read.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        length = cloned;
        // `next` is reset before the barrier so the workers start the new file at offset 0.
        next = 0;
        sync.arrive_and_wait();
        read_share();
        sync.arrive_and_wait();
        // The RAWFiles copy is a whole-file clone of the output, made after the output was read
        // back, and is not read itself.
        if (file.required) {
            const fs::path raw = out / "RAWFiles" / file.name;
            const int r = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (r < 0 || ::ioctl(r, FICLONE, fd) != 0) die("FICLONE failed");
            ::close(r);
        }
        ::close(fd);
        ::close(w);
    }
    // Setting `stopping` before the last barrier frees the workers waiting at its top, and they
    // return instead of reading, so join below completes.
    stopping = true;
    sync.arrive_and_wait();
    for (auto& worker : workers) worker.join();
    ::close(in);
}

// It extracts with the launcher's second copies. durable adds the per-file flushes. Exceptions go
// to die, so a measured child exits with status 1.
void run_extract(const fs::path& package_path, const fs::path& out, bool durable) {
    try {
        StfsPackage(package_path)
            .extract_all(out, {},
                         {.durable = durable, .second_copies = launcher::game_second_copies()});
    } catch (const std::exception& error) {
        die(error.what());
    }
}

// `cp -r` of a tree that an earlier extraction wrote: what moving the output's bytes costs.
void run_copy_tree(const fs::path& reference, const fs::path& out) {
    // Only out's parent is created. Since `out` does not exist, cp -r creates it as the copy of
    // reference rather than nesting reference inside it. The removal after every run keeps that
    // true.
    fs::create_directories(out.parent_path());
    const pid_t child = ::fork();
    if (child < 0) die("fork failed");
    // If exec fails, the child exits with 127, which is reported like a failed copy.
    if (child == 0) {
        ::execlp("cp", "cp", "-r", reference.c_str(), out.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("cp -r failed");
}

// Only the checks: opening, then every block of every file read and hashed, nothing written.
void run_checks(const fs::path& package_path) {
    // check_files calls back once per file. A non-null damage marks the package bad, and the child
    // dies after all files are checked.
    try {
        const StfsPackage package(package_path);
        bool fine = true;
        package.check_files(
            package.list_files(),
            [&](std::size_t, const stfs_extract::StfsDamage* damage) { fine = fine && !damage; });
        if (!fine) die("the package failed its check");
    } catch (const std::exception& error) {
        die(error.what());
    }
}

// Seconds that one core needs to SHA-1 `blocks` blocks of 4 KiB: the best of a few passes over
// 16 MiB of blocks, scaled. The reference of the checks' targets.
double one_core_hash_seconds(std::uint64_t blocks) {
    // 16 MiB of 4 KiB blocks is 4096 blocks. The best per-block time over seven passes is scaled
    // by `blocks`: 5 µs per block and 50000 blocks give 0.25 s.
    const auto bytes = test_support::pseudo_random_bytes(16 << 20, 7);
    stfs_extract::Sha1 sha1;
    const std::size_t count = bytes.size() / stfs_extract::BLOCK_SIZE;
    double best_per_block = 1e9;
    // The first byte of every digest is added into `sink`, so the hashing has a use and cannot be
    // left out.
    unsigned sink = 0;
    for (int pass = 0; pass < 7; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < count; ++i)
            sink += sha1.digest(std::span(bytes).subspan(i * stfs_extract::BLOCK_SIZE,
                                                         stfs_extract::BLOCK_SIZE))[0];
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best_per_block = std::min(best_per_block, seconds / static_cast<double>(count));
    }
    if (sink == 0xFFFFFFFF) std::puts("");  // keeps the digests computed
    return best_per_block * static_cast<double>(blocks);
}

// Seconds that `threads` threads, each hashing its share of `blocks` blocks from memory at the
// same time, take now (best of three): what the machine's cores give while others use them too.
double all_cores_hash_seconds(std::uint64_t blocks, unsigned threads) {
    // Thread t hashes blocks t, t + threads, and so on, wrapping over the 16 MiB by i % count, so
    // `blocks` may exceed the buffer. With 4 threads and 10 blocks, thread 0 takes 0, 4 and 8, and
    // thread 1 takes 1, 5 and 9.
    const auto bytes = test_support::pseudo_random_bytes(16 << 20, 8);
    const std::size_t count = bytes.size() / stfs_extract::BLOCK_SIZE;
    double best = 1e9;
    std::atomic<unsigned> sink{0};
    for (int pass = 0; pass < 3; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> hashing;
        for (unsigned t = 0; t < threads; ++t) {
            hashing.emplace_back([&, t] {
                stfs_extract::Sha1 sha1;
                unsigned local = 0;
                for (std::uint64_t i = t; i < blocks; i += threads)
                    local += sha1.digest(std::span(bytes).subspan(
                        (i % count) * stfs_extract::BLOCK_SIZE, stfs_extract::BLOCK_SIZE))[0];
                sink += local;
            });
        }
        for (auto& thread : hashing) thread.join();
        // Each pass is timed as a whole, thread start and join included, and the best pass is
        // kept.
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    if (sink == 0xFFFFFFFF) std::puts("");
    return best;
}

// It returns the first line of /proc/loadavg without its newline, or an empty string when that
// file cannot be read.
std::string load_average() {
    std::string text;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        char line[128] = {};
        if (std::fgets(line, sizeof line, f)) text = line;
        std::fclose(f);
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Reads the package once, so that every measured run finds it in the page cache alike.
void warm_page_cache(const fs::path& path) {
    // The file is read to its end in 1 MiB chunks and the bytes are discarded. A read error ends
    // the loop just as end of file does.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die(files::describe({errno, std::generic_category()}, path));
    std::vector<char> chunk(1 << 20);
    while (::read(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
}

// syncfs flushes the whole file system holding `folder`, so any other dirty data on it is written
// in the same call.
void sync_file_system(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0) die(files::describe({errno, std::generic_category()}, folder));
    ::close(fd);
}

// A failed statfs gives "unknown", and an unlisted type gives "other".
std::string file_system_name(const fs::path& folder) {
    struct statfs st {};
    if (::statfs(folder.c_str(), &st) != 0) return "unknown";
    switch (static_cast<unsigned long>(st.f_type)) {
        case 0xEF53:
            return "ext4";
        case 0x58465342:
            return "xfs";
        case 0x9123683E:
            return "btrfs";
        case 0x01021994:
            return "tmpfs";
        default:
            return "other";
    }
}

struct Measurement {
    double seconds;
    long peak_rss_kib;
};

// Runs `body` in a child process; its wall time (measured inside) and peak resident memory.
template <typename Body>
Measurement measure(Body body) {
    // The child times `body` itself and sends the seconds through the pipe as a raw double, so
    // fork and exit fall outside the figure. If the child dies before writing, read returns short
    // and the run counts as failed.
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
        // _Exit leaves the inherited destructors and stdio buffers alone.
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

// For an even count this is the mean of the two middle values, so {1, 2, 3, 4} gives 2.5.
// bench::median would give 3.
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
    // The work folder defaults to the package's folder. A bare file name has an empty parent,
    // which becomes "." below.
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

    // `blocks` rounds each span up separately, so spans of 8192 and 100 bytes count 2 + 1 = 3
    // blocks.
    const Plan plan = make_plan(package_path);
    std::uint64_t blocks = 0;
    for (const auto& file : plan.files)
        for (const auto& span : file.spans)
            blocks += (span.length + stfs_extract::BLOCK_SIZE - 1) / stfs_extract::BLOCK_SIZE;
    // The one-core reference is measured before any run, while all_cores_hash_seconds is measured
    // after them.
    const double hash_one_core = one_core_hash_seconds(blocks);
    warm_page_cache(package_path);
    fs::create_directories(work);
    // The tree that `cp -r` copies: extracted once, left in the page cache as a package is.
    const fs::path reference = work / "reference" / "game_data";
    // This extraction is untimed and without flushes. It only supplies the tree that the cp side
    // copies.
    run_extract(package_path, reference, false);
    // Every measured run that writes ends with its output on disk (syncfs of the output's file
    // system), so that the floor, a plain extraction and one that flushes each file compare alike.
    struct Side {
        const char* name;
        std::function<void(const fs::path&)> body;
        std::vector<double> times{};
        long peak = 0;
    };
    // The report reads these sides by position (0 to 5, then 6 for read_back), so their order here
    // must not change. read_back is appended only when cloning works in `work`.
    std::vector<Side> sides = {
        {"floor", [&](const fs::path& out) { run_floor(package_path, plan, out); }},
        {"streamed", [&](const fs::path& out) { run_streamed_floor(package_path, plan, out); }},
        {"extract_all", [&](const fs::path& out) { run_extract(package_path, out, false); }},
        {"durable", [&](const fs::path& out) { run_extract(package_path, out, true); }},
        {"checks", [&](const fs::path&) { run_checks(package_path); }},
        {"cp", [&](const fs::path& out) { run_copy_tree(reference, out); }},
    };
    const bool cloning = clones_here(package_path, work);
    if (cloning) {
        sides.push_back(
            {"read_back", [&](const fs::path& out) { run_read_back(package_path, plan, out); }});
    }
    for (int r = 0; r < runs; ++r) {
        // Rotate the order so that no side always runs after another.
        for (std::size_t k = 0; k < sides.size(); ++k) {
            // The start rotates with r. With six sides, run 1 begins with streamed and ends with
            // floor.
            Side& side = sides[(r + k) % sides.size()];
            const fs::path out = work / ("bench-" + std::string(side.name)) / "game_data";
            // Flush earlier runs' dirty pages first, so that their write-back does not land
            // inside this measurement.
            ::sync();
            // Only checks writes nothing, so it alone skips the syncfs.
            const bool writes = std::string_view(side.name) != "checks";
            // The sync runs inside the measured child, so write-back is part of each writing
            // side's time.
            const auto m = measure([&] {
                side.body(out);
                if (writes) sync_file_system(work);
            });
            side.times.push_back(m.seconds);
            side.peak = std::max(side.peak, m.peak_rss_kib);
            std::error_code ignored;
            // The whole bench-<name> folder goes, so the next cp run again finds no destination.
            fs::remove_all(out.parent_path(), ignored);
        }
    }

    const auto best = [](const std::vector<double>& v) {
        return *std::min_element(v.begin(), v.end());
    };
    const Side& floor = sides[0];
    const Side& streamed = sides[1];
    const Side& extract = sides[2];
    const Side& durable = sides[3];
    const Side& checks = sides[4];
    const Side& copy_tree = sides[5];
    std::printf("file system        %s (%s)\n", file_system_name(work).c_str(),
                files::path_to_utf8(work).c_str());
    std::printf("package            %.1f MiB, %zu files, largest %.1f MiB, %.1f MiB written\n",
                mib(plan.package_size), plan.files.size(), mib(plan.largest_file),
                mib(plan.output_bytes));
    std::printf(
        "floor + sync       %.3f s median, %.3f s best of %d (read once + write the same bytes)\n",
        median(floor.times), best(floor.times), runs);
    std::printf(
        "streamed floor     %.3f s median, %.3f s best (the same through one 1 MiB buffer)\n",
        median(streamed.times), best(streamed.times));
    std::printf("extract_all + sync %.3f s median, %.3f s best\n", median(extract.times),
                best(extract.times));
    std::printf(
        "ratio              %.2fx median, %.2fx best; to the streamed floor %.2fx, %.2fx\n",
        median(extract.times) / median(floor.times), best(extract.times) / best(floor.times),
        median(extract.times) / median(streamed.times), best(extract.times) / best(streamed.times));
    std::printf(
        "cp -r + sync       %.3f s median, %.3f s best (the output tree copied); extract_all "
        "%.2fx it median, %.2fx best\n",
        median(copy_tree.times), best(copy_tree.times),
        median(extract.times) / median(copy_tree.times),
        best(extract.times) / best(copy_tree.times));
    std::printf(
        "checks alone       %.3f s median, %.3f s best (stfs-extract --check: open, read every "
        "block and hash it on the pool's cores)\n",
        median(checks.times), best(checks.times));
    // The cores the checks use, at most 4 of them counted in the targets.
    const unsigned cores = stfs_extract::HashPool::default_cores();
    // At most four cores count toward the targets. With 8 cores, the checks' target is 1.5 / 4 =
    // 0.375x.
    const double counted = std::min(cores, 4u);
    std::printf(
        "one-core SHA-1     %.3f s for the package's %llu blocks; hashing on %u cores (load "
        "%s, %u online)\n",
        hash_one_core, static_cast<unsigned long long>(blocks), cores, load_average().c_str(),
        std::thread::hardware_concurrency());
    std::printf("checks / one core  %.2fx median, %.2fx best (target <= 1.5/C = %.2fx)\n",
                median(checks.times) / hash_one_core, best(checks.times) / hash_one_core,
                1.5 / counted);
    // Measured after the runs, under the load they saw.
    const double hash_all_cores = all_cores_hash_seconds(blocks, cores);
    // This runs after all sides, under whatever load they left.
    std::printf(
        "all cores now      %.3f s: %u threads hashing the same blocks from memory, %.2fx one core "
        "(load %s); checks %.2fx it\n",
        hash_all_cores, cores, hash_all_cores / hash_one_core, load_average().c_str(),
        median(checks.times) / hash_all_cores);
    if (cloning) {
        // sides[6] exists only when `cloning` was true.
        const Side& read_back = sides[6];
        std::printf(
            "clone + read back  %.3f s median, %.3f s best (the same clones, every cloned byte "
            "read "
            "back on %u threads, nothing hashed, until synced): %.2fx one core; extract_all "
            "%.2fx it\n",
            median(read_back.times), best(read_back.times), cores,
            median(read_back.times) / hash_one_core,
            median(extract.times) / median(read_back.times));
    }
    std::printf(
        "extract / one core %.2fx median, %.2fx best; with flushes %.2fx (on XFS with reflink "
        "target <= 2/C = %.2fx)\n",
        median(extract.times) / hash_one_core, best(extract.times) / hash_one_core,
        median(durable.times) / hash_one_core, 2 / counted);
    std::printf("with flushes       %.3f s median, %.3f s best: flushes cost %+.3f s (%+.1f%%)\n",
                median(durable.times), best(durable.times),
                median(durable.times) - median(extract.times),
                (median(durable.times) / median(extract.times) - 1) * 100);
    std::printf(
        "peak RSS           extract_all %.1f MiB, with flushes %.1f MiB (target <= 64 MiB); floor "
        "%.1f MiB\n",
        extract.peak / 1024.0, durable.peak / 1024.0, floor.peak / 1024.0);
    std::error_code ignored;
    // Removing reference's parent also removes the untimed extraction, and errors are ignored.
    fs::remove_all(reference.parent_path(), ignored);
    return 0;
}
