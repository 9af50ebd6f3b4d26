// Checks whole blocks against their digests on every core: a few worker threads and the caller,
// who takes its share in wait(). A job's blocks are bytes in memory, or read by the workers
// themselves, each its own batch, so that reads run on every core too. One job at a time; the
// caller keeps what start() was given alive and unchanged until wait() or drain() returns, and
// may read or write elsewhere meanwhile.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "files/thread_annotations.h"
#include "stfs_extract/sha1.h"
#include "stfs_extract/stfs_package.h"

namespace stfs_extract {

class HashPool {
  public:
    // The cores to hash on, the caller counted: those the process may run on, at most 8.
    static unsigned default_cores();
    // `cores` - 1 worker threads; fewer where the system cannot start them (the caller then
    // hashes more itself, alone with one core).
    explicit HashPool(unsigned cores = default_cores());
    ~HashPool();
    HashPool(const HashPool&) = delete;
    HashPool& operator=(const HashPool&) = delete;

    // Fills up to out.size() bytes at `offset`, fewer only where the source ends; returns the
    // count. Called from several threads at once.
    using BlockReader =
        std::function<std::size_t(std::uint64_t offset, std::span<std::uint8_t> out)>;

    // `bytes` holds expected.size() whole blocks. The previous job must have been waited for.
    void start(std::span<const std::uint8_t> bytes, std::span<const Sha1Digest> expected);
    // Block i is read with `read` at offsets[i]; consecutive offsets are read together.
    void start_reading(const BlockReader& read, std::span<const std::uint64_t> offsets,
                       std::span<const Sha1Digest> expected);
    // Nothing when every block of the job matched; damaged on a mismatch, incomplete when a
    // block could not be read whole. Rethrows a failure of SHA-1 or of a read.
    std::optional<Fault> wait();
    // After wait() gave a fault: the job's first block that did not match or could not be read.
    std::size_t first_fault() const;
    // Waits for the job without asking how it went: before the bytes go away on a failure.
    void drain() noexcept;
    // Worker threads running, besides the caller.
    std::size_t workers() const { return threads_.size(); }

  private:
    // What a worker takes of the job at hand.
    struct Job {
        std::span<const std::uint8_t> bytes;
        const BlockReader* read = nullptr;  // set: blocks are read at `offsets`
        std::span<const std::uint64_t> offsets;
        std::span<const Sha1Digest> expected;
    };
    void _start(const Job& job) EXCLUDES(mutex_);
    bool _claim(std::uint32_t generation, std::size_t count, std::size_t batch, std::size_t& first);
    void _work(Sha1& sha1, std::vector<std::uint8_t>& scratch, std::uint32_t generation,
               const Job& job) EXCLUDES(mutex_);
    void _run() EXCLUDES(mutex_);

    mutable files::Mutex mutex_;
    std::condition_variable_any wake_, done_;
    Job job_ GUARDED_BY(mutex_);
    std::uint32_t generation_ GUARDED_BY(mutex_) = 0;
    std::size_t checked_ GUARDED_BY(mutex_) = 0;
    // The lowest block that failed, of each kind; SIZE_MAX for none.
    std::size_t first_mismatch_ GUARDED_BY(mutex_) = SIZE_MAX;
    std::size_t first_short_ GUARDED_BY(mutex_) = SIZE_MAX;
    bool stopping_ GUARDED_BY(mutex_) = false;
    bool started_ GUARDED_BY(mutex_) = false;
    std::exception_ptr error_ GUARDED_BY(mutex_);
    // The job's generation and its next unclaimed block.
    std::atomic<std::uint64_t> claim_{0};
    std::optional<Sha1> sha1_;  // the caller's
    std::vector<std::uint8_t> scratch_;
    std::vector<std::thread> threads_;
};

}  // namespace stfs_extract
