#include "stfs_extract/internal/hash_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "stfs_extract/internal/package_reader.h"
#include "stfs_extract/stfs_package.h"

namespace stfs_extract {
namespace {

constexpr unsigned MOST_CORES = 8;
constexpr std::size_t BATCH = 16;  // blocks taken at a time: 64 KiB, a few µs of hashing

}  // namespace

unsigned HashPool::default_cores() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, MOST_CORES);
}

HashPool::HashPool(unsigned cores) {
    for (unsigned i = 1; i < cores; ++i) {
        try {
            threads_.emplace_back([this] { _run(); });
        } catch (const std::system_error&) {
            break;  // no memory for another stack: the others share the work
        }
    }
}

HashPool::~HashPool() {
    drain();
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void HashPool::start(std::span<const std::uint8_t> bytes, std::span<const Sha1Digest> expected) {
    {
        const std::lock_guard lock(mutex_);
        bytes_ = bytes;
        expected_ = expected;
        checked_ = 0;
        mismatch_ = false;
        started_ = true;
        ++generation_;
        claim_ = std::uint64_t{generation_} << 32;
    }
    wake_.notify_all();
}

bool HashPool::wait() {
    std::uint32_t generation;
    std::span<const std::uint8_t> bytes;
    std::span<const Sha1Digest> expected;
    {
        const std::lock_guard lock(mutex_);
        if (!started_) return true;
        generation = generation_;
        bytes = bytes_;
        expected = expected_;
    }
    if (!sha1_) sha1_.emplace();
    _work(*sha1_, generation, bytes, expected);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return checked_ == expected.size(); });
    started_ = false;
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return !mismatch_;
}

void HashPool::drain() noexcept {
    std::unique_lock lock(mutex_);
    if (!started_) return;
    // Nobody will hash what is left unclaimed: count it as done.
    const std::uint64_t claim = claim_.exchange(std::uint64_t{generation_} << 32 | 0xFFFFFFFF);
    const auto unclaimed = static_cast<std::size_t>(
        expected_.size() - std::min<std::uint64_t>(claim & 0xFFFFFFFF, expected_.size()));
    checked_ += unclaimed;
    done_.wait(lock, [&] { return checked_ == expected_.size(); });
    started_ = false;
    error_ = nullptr;
}

bool HashPool::_claim(std::uint32_t generation, std::size_t count, std::size_t& first) {
    std::uint64_t claim = claim_.load();
    for (;;) {
        if (claim >> 32 != generation || (claim & 0xFFFFFFFF) >= count) return false;
        if (claim_.compare_exchange_weak(claim, claim + BATCH)) {
            first = static_cast<std::size_t>(claim & 0xFFFFFFFF);
            return true;
        }
    }
}

void HashPool::_work(Sha1& sha1, std::uint32_t generation, std::span<const std::uint8_t> bytes,
                     std::span<const Sha1Digest> expected) {
    for (std::size_t first = 0; _claim(generation, expected.size(), first);) {
        const std::size_t end = std::min(first + BATCH, expected.size());
        bool matched = true;
        std::exception_ptr error;
        try {
            for (std::size_t i = first; i < end && matched; ++i) {
                matched = PackageReader::_digest_matches(
                    sha1.digest(bytes.subspan(i * BLOCK_SIZE, BLOCK_SIZE)), expected[i]);
            }
        } catch (...) {
            error = std::current_exception();
        }
        const std::lock_guard lock(mutex_);
        if (!matched) mismatch_ = true;
        if (error && !error_) error_ = error;
        checked_ += end - first;
        if (checked_ == expected.size()) done_.notify_all();
    }
}

void HashPool::_run() {
    std::optional<Sha1> sha1;
    try {
        sha1.emplace();
    } catch (const StfsError&) {
        return;  // the caller and the others hash everything
    }
    std::uint32_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return generation_ != seen || stopping_; });
        if (stopping_) return;
        seen = generation_;
        const auto bytes = bytes_;
        const auto expected = expected_;
        lock.unlock();
        _work(*sha1, seen, bytes, expected);
        lock.lock();
    }
}

}  // namespace stfs_extract
