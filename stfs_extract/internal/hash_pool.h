// Checks whole blocks against their digests on every core: a few worker threads and the caller,
// who takes its share in wait(). One job at a time; the caller keeps the bytes alive and unchanged
// until wait() or drain() returns, and may read or write elsewhere meanwhile.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "stfs_extract/sha1.h"

namespace stfs_extract {

class HashPool {
  public:
    // The cores to hash on, the caller counted: the machine's, at most 8, at least 1.
    static unsigned default_cores();
    // `cores` - 1 worker threads; fewer where the system cannot start them (the caller then
    // hashes more itself, alone with one core).
    explicit HashPool(unsigned cores = default_cores());
    ~HashPool();
    HashPool(const HashPool&) = delete;
    HashPool& operator=(const HashPool&) = delete;

    // `bytes` holds expected.size() whole blocks. The previous job must have been waited for.
    void start(std::span<const std::uint8_t> bytes, std::span<const Sha1Digest> expected);
    // True when every block of the job matched; rethrows a failure of SHA-1 itself.
    bool wait();
    // Waits for the job without asking how it went: before the bytes go away on a failure.
    void drain() noexcept;
    // Worker threads running, besides the caller.
    std::size_t workers() const { return threads_.size(); }

  private:
    bool _claim(std::uint32_t generation, std::size_t count, std::size_t& first);
    void _work(Sha1& sha1, std::uint32_t generation, std::span<const std::uint8_t> bytes,
               std::span<const Sha1Digest> expected);
    void _run();

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    // Guarded by mutex_.
    std::span<const std::uint8_t> bytes_;
    std::span<const Sha1Digest> expected_;
    std::uint32_t generation_ = 0;
    std::size_t checked_ = 0;
    bool mismatch_ = false, stopping_ = false, started_ = false;
    std::exception_ptr error_;
    // The job's generation and its next unclaimed block.
    std::atomic<std::uint64_t> claim_{0};
    std::optional<Sha1> sha1_;  // the caller's
    std::vector<std::thread> threads_;
};

}  // namespace stfs_extract
