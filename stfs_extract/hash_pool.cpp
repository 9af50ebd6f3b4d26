/*
 * Checks SHA-1 digests of package blocks on several threads at once. A job either hashes bytes
 * already in memory or reads blocks through a BlockReader at given offsets; start or start_reading
 * posts it, and wait then hashes alongside the workers until every block is counted before
 * reporting the earliest fault. The workers and the caller take batches from claim_, whose high 32
 * bits hold the job's generation and low 32 bits the next unclaimed block, so a thread still
 * holding an older job's generation cannot claim blocks of the new one. Results, counts and any
 * exception are merged under mutex_.
 */
#include "stfs_extract/internal/hash_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "files/files.h"
#include "stfs_extract/internal/package_reader.h"
#include "stfs_extract/stfs_package.h"

namespace stfs_extract {
namespace {

constexpr unsigned MOST_CORES = 8;
// Blocks taken at a time: 64 KiB in memory, a few µs of hashing; 256 KiB where the workers read
// them, so that each read is large enough for a disk.
constexpr std::size_t BATCH = 16;
constexpr std::size_t READ_BATCH = 64;

}  // namespace

unsigned HashPool::default_cores() {
    // At least one core even if usable_cores reports none, and at most MOST_CORES.
    return std::clamp(files::usable_cores(), 1u, MOST_CORES);
}

// Starts cores − 1 workers because the thread that calls wait hashes too; with cores of 0 or 1
// none start and the caller does every block.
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
    // Draining first waits until every claimed batch is counted; stopping_ is set under the lock
    // so a worker cannot miss it between its check and its wait.
    drain();
    {
        const files::MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void HashPool::start(std::span<const std::uint8_t> bytes, std::span<const Sha1Digest> expected) {
    _start({.bytes = bytes, .read = nullptr, .offsets = {}, .expected = expected});
}

void HashPool::start_reading(const BlockReader& read, std::span<const std::uint64_t> offsets,
                             std::span<const Sha1Digest> expected) {
    _start({.bytes = {}, .read = &read, .offsets = offsets, .expected = expected});
}

void HashPool::_start(const Job& job) {
    {
        const files::MutexLock lock(mutex_);
        job_ = job;
        checked_ = 0;
        first_mismatch_ = SIZE_MAX;
        first_short_ = SIZE_MAX;
        started_ = true;
        ++generation_;
        // The block index restarts at 0 under the new generation: generation 3 makes claim_ equal
        // 3 << 32.
        claim_ = std::uint64_t{generation_} << 32;
    }
    wake_.notify_all();
}

std::optional<Fault> HashPool::wait() {
    std::uint32_t generation;
    Job job;
    {
        const files::MutexLock lock(mutex_);
        if (!started_) return std::nullopt;
        generation = generation_;
        job = job_;
    }
    // The caller's Sha1 is built on first use and kept for later jobs.
    if (!sha1_) sha1_.emplace();
    _work(*sha1_, scratch_, generation, job);
    files::MutexLock lock(mutex_);
    while (checked_ != job.expected.size()) lock.wait(done_);
    started_ = false;
    // A stored exception takes precedence over digest results and is raised here in the caller;
    // exchange clears it for the next job.
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    // The earlier block decides, as a reader going forward would have found it.
    if (first_short_ < first_mismatch_) return Fault::incomplete;
    if (first_mismatch_ != SIZE_MAX) return Fault::damaged;
    return std::nullopt;
}

std::size_t HashPool::first_fault() const {
    const files::MutexLock lock(mutex_);
    return std::min(first_mismatch_, first_short_);
}

void HashPool::drain() noexcept {
    files::MutexLock lock(mutex_);
    if (!started_) return;
    // Nobody will hash what is left unclaimed: count it as done.
    const std::size_t count = job_.expected.size();
    // All-ones low bits make every later _claim fail. The old low bits tell how many blocks were
    // handed out, which can pass count after the last batch, hence the min.
    const std::uint64_t claim = claim_.exchange(std::uint64_t{generation_} << 32 | 0xFFFFFFFF);
    checked_ +=
        count - static_cast<std::size_t>(std::min<std::uint64_t>(claim & 0xFFFFFFFF, count));
    while (checked_ != count) lock.wait(done_);
    started_ = false;
    // The abandoned job's error is dropped along with it.
    error_ = nullptr;
}

bool HashPool::_claim(std::uint32_t generation, std::size_t count, std::size_t batch,
                      std::size_t& first) {
    std::uint64_t claim = claim_.load();
    for (;;) {
        // Gives up once the generation has moved on or every block is taken; a failed weak
        // compare-exchange reloads claim and the loop retries.
        if (claim >> 32 != generation || (claim & 0xFFFFFFFF) >= count) return false;
        if (claim_.compare_exchange_weak(claim, claim + batch)) {
            first = static_cast<std::size_t>(claim & 0xFFFFFFFF);
            return true;
        }
    }
}

void HashPool::_work(Sha1& sha1, std::vector<std::uint8_t>& scratch, std::uint32_t generation,
                     const Job& job) {
    const std::size_t count = job.expected.size();
    // A small job is shared out in smaller reads, so that every core takes part.
    const std::size_t batch =
        job.read ? std::clamp(count / (2 * (threads_.size() + 1)), BATCH, READ_BATCH) : BATCH;
    for (std::size_t first = 0; _claim(generation, count, batch, first);) {
        const std::size_t end = std::min(first + batch, count);
        std::size_t mismatch = SIZE_MAX, cut = SIZE_MAX;  // the batch's first of each
        std::exception_ptr error;
        try {
            if (!job.read) {
                for (std::size_t i = first; i < end; ++i) {
                    if (!PackageReader::_digest_matches(
                            sha1.digest(job.bytes.subspan(i * BLOCK_SIZE, BLOCK_SIZE)),
                            job.expected[i])) {
                        mismatch = i;
                        break;
                    }
                }
            } else {
                // Sized for the largest batch, so later batches reuse the buffer.
                scratch.resize(READ_BATCH * BLOCK_SIZE);
                for (std::size_t i = first; i < end && mismatch == SIZE_MAX && cut == SIZE_MAX;) {
                    // Blocks at consecutive offsets in one read.
                    std::size_t k = i + 1;
                    while (k < end && job.offsets[k] == job.offsets[k - 1] + BLOCK_SIZE) ++k;
                    const auto want = std::span(scratch).first((k - i) * BLOCK_SIZE);
                    // The reader may return fewer bytes than asked; only whole blocks are hashed,
                    // and the first block not fully read is recorded as cut unless a mismatch came
                    // first.
                    const std::size_t got = (*job.read)(job.offsets[i], want);
                    const std::size_t whole = std::min(got / BLOCK_SIZE, k - i);
                    for (std::size_t j = i; j < i + whole; ++j) {
                        if (!PackageReader::_digest_matches(
                                sha1.digest(want.subspan((j - i) * BLOCK_SIZE, BLOCK_SIZE)),
                                job.expected[j])) {
                            mismatch = j;
                            break;
                        }
                    }
                    if (mismatch == SIZE_MAX && whole < k - i) cut = i + whole;
                    // The loop ends at the batch's first mismatch or cut, since only the earliest
                    // fault matters.
                    i = k;
                }
            }
        } catch (...) {
            // The batch is still counted below, so wait does not block forever on a failed read.
            error = std::current_exception();
        }
        const files::MutexLock lock(mutex_);
        first_mismatch_ = std::min(first_mismatch_, mismatch);
        first_short_ = std::min(first_short_, cut);
        // The first error stored wins.
        if (error && !error_) error_ = error;
        checked_ += end - first;
        if (checked_ == count) done_.notify_all();
    }
}

void HashPool::_run() {
    std::optional<Sha1> sha1;
    try {
        // A worker that cannot build its Sha1 stops, and the caller and the other workers claim
        // its share.
        sha1.emplace();
    } catch (const StfsError&) {
        return;  // the caller and the others hash everything
    }
    std::vector<std::uint8_t> scratch;
    // 0 means no job seen yet; the first start raises generation_ to 1.
    std::uint32_t seen = 0;
    for (;;) {
        Job job;
        {
            files::MutexLock lock(mutex_);
            while (generation_ == seen && !stopping_) lock.wait(wake_);
            if (stopping_) return;
            seen = generation_;
            job = job_;
        }
        // Hashes outside the lock, using this worker's own copy of the job.
        _work(*sha1, scratch, seen, job);
    }
}

}  // namespace stfs_extract
