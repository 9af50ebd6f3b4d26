// The per-file reads: chains along the level-0 tables' links, and every block read checked,
// on the hashing pool where many are read at once. Opening (stfs_package.cpp) checked the tables.
#include <algorithm>
#include <optional>

#include "stfs_extract/internal/file_names.h"
#include "stfs_extract/internal/hash_pool.h"
#include "stfs_extract/internal/package_reader.h"

namespace stfs_extract {
namespace {

// Blocks handed to the pool at a time by a check (16 MiB): waking it costs little beside them,
// and their offsets and digests stay small.
constexpr std::size_t CHECK_JOB_BLOCKS = 4096;

// Reads the big-endian 24-bit next-block link at HASH_ENTRY_NEXT in a level-0 entry; bytes 00 01
// 02 give 0x000102 = 258. The caller makes sure three bytes are readable.
std::uint32_t read_u24_be(const std::uint8_t* at) {
    return std::uint32_t{at[0]} << 16 | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]};
}

}  // namespace

// Starts the pool on first use and keeps it for the package's lifetime. pool_ is mutable, so const
// reads can start it. Like the table cache, this holds only while one thread at a time uses the
// package.
HashPool& PackageReader::_pool() const {
    if (!pool_) pool_ = std::make_unique<HashPool>();
    return *pool_;
}

// A one-table cache: a hit returns the bytes with no read. `index` must be below level0_.size().
// Callers keep this by passing only blocks that _chain accepted, which are below
// allocated_blocks_, so block / BLOCKS_PER_HASH_TABLE is below the count of level-0 tables.
const std::uint8_t* PackageReader::_level0_table(std::uint64_t index) const {
    if (index != cached_table_) {
        // A table that no longer matches what opening checked: the package changed since.
        cached_table_ = UINT64_MAX;
        cached_bytes_ =
            _read_table(level0_[index].offset, level0_[index].digest, "its hash tables");
        cached_table_ = index;
    }
    return cached_bytes_.data();
}

// With N = BLOCKS_PER_HASH_TABLE, the entry for block b is entry b % N of table b / N. Block N + 3
// is entry 3 of table 1, which starts 3 * HASH_ENTRY_SIZE = 72 bytes into it.
Sha1Digest PackageReader::_block_digest(std::uint32_t block) const {
    return entry_digest(_level0_table(block / BLOCKS_PER_HASH_TABLE) +
                        block % BLOCKS_PER_HASH_TABLE * HASH_ENTRY_SIZE);
}

// Every block is checked before its link is followed: its number must be below the allocated
// count, and its whole block must lie inside the package. Consecutive numbers merge into one run,
// so links 5→6→7→20 with count 4 give runs {5,3} and {20,1}. A count of 0 gives no runs and checks
// nothing, not even `first`.
std::vector<PackageReader::Run> PackageReader::_chain(std::uint32_t first, std::uint64_t count,
                                                      const std::string& what) const {
    std::vector<Run> runs;
    std::uint32_t block = first;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (block >= allocated_blocks_) throw _damage(Fault::damaged, what);
        // A block past the end of the file means the copy was cut short, so this is incomplete
        // rather than damaged.
        if (_block_offset(block) + BLOCK_SIZE > size_) throw _damage(Fault::incomplete, what);
        if (!runs.empty() && runs.back().first + runs.back().count == block)
            ++runs.back().count;
        else
            runs.push_back({block, 1});
        // The last block's link is never read: its value does not matter once `count` blocks have
        // been collected.
        if (i + 1 == count) break;
        const std::uint8_t* entry = _level0_table(block / BLOCKS_PER_HASH_TABLE) +
                                    block % BLOCKS_PER_HASH_TABLE * HASH_ENTRY_SIZE;
        block = read_u24_be(entry + HASH_ENTRY_NEXT);
        // The chain stops before `count` blocks were found: the listing's size and the links
        // disagree.
        if (block == END_OF_CHAIN) throw _damage(Fault::damaged, what);
    }
    return runs;
}

// Splits each run where a hash table sits between two blocks, so every span is one contiguous
// stretch of the file. `bytes` counts down from file_size. With N = BLOCKS_PER_HASH_TABLE, a run
// {N-2, 5} gives spans of 2 and 3 blocks. For a file 100 bytes short of 5 blocks, their bytes are
// 2 * BLOCK_SIZE and 3 * BLOCK_SIZE - 100.
std::vector<PackageReader::Span> PackageReader::_spans(const std::vector<Run>& runs,
                                                       std::uint64_t file_size) const {
    std::vector<Span> spans;
    std::uint64_t left = file_size;
    for (const Run& r : runs) {
        // Hash blocks sit only before a block whose number is a multiple of
        // BLOCKS_PER_HASH_TABLE.
        for (std::uint64_t block = r.first, end = std::uint64_t{r.first} + r.count; block < end;) {
            // Takes the blocks up to the next multiple of N, or up to the run's end if that comes
            // first.
            const std::uint64_t blocks =
                std::min(end - block, BLOCKS_PER_HASH_TABLE - block % BLOCKS_PER_HASH_TABLE);
            const std::uint64_t bytes = std::min(left, blocks * BLOCK_SIZE);
            spans.push_back({_block_offset(block), blocks * BLOCK_SIZE,
                             static_cast<std::uint32_t>(block), bytes});
            left -= bytes;
            block += blocks;
        }
    }
    return spans;
}

// Reads and checks the blocks one at a time on the calling thread, with the reader's own Sha1. The
// first short block throws incomplete and the first mismatch throws damaged. A file_size of 0
// walks no chain and returns an empty vector.
std::vector<std::uint8_t> PackageReader::read_file_data(std::uint32_t start_block,
                                                        std::uint32_t file_size,
                                                        std::string_view name) const {
    const std::string what = quoted_file(name);
    const auto runs = _chain(start_block, blocks_for(file_size), what);
    std::vector<std::uint8_t> out(file_size);
    std::array<std::uint8_t, BLOCK_SIZE> block{};
    std::size_t at = 0;
    for (const Run& r : runs) {
        for (std::uint32_t b = r.first; b < r.first + r.count; ++b) {
            if (_read_at(_block_offset(b), block) < BLOCK_SIZE)
                throw _damage(Fault::incomplete, what);
            if (!_digest_matches(sha1_.digest(block), _block_digest(b)))
                throw _damage(Fault::damaged, what);
            // Only the last block is cut short. For a 5000-byte file of 4 KiB blocks, the takes
            // are 4096 and then 904.
            const std::size_t take = std::min<std::size_t>(BLOCK_SIZE, file_size - at);
            std::copy_n(block.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(at));
            at += take;
        }
    }
    return out;
}

// `verdict` is called once per index, in index order: the batch is flushed before any entry is
// judged on its own.
void PackageReader::check_files(const std::vector<StfsFileEntry>& entries,
                                const FileVerdict& verdict) const {
    // Small files share a job, so that the pool does not wait for the last blocks of each.
    const HashPool::BlockReader read = [this](std::uint64_t offset, std::span<std::uint8_t> out) {
        return _read_at(offset, out);
    };
    std::vector<std::uint64_t> offsets;
    std::vector<Sha1Digest> digests;
    std::vector<std::size_t> members;
    HashPool& pool = _pool();
    // Declared after offsets and digests, so its destructor runs first. If anything throws, the
    // pool finishes with those lists before they are destroyed.
    struct Drain {
        HashPool& pool;
        ~Drain() { pool.drain(); }
    } drain{pool};
    // Checks a file too large for one job on its own. Only StfsDamage becomes a verdict; SHA-1 or
    // read failures propagate.
    const auto one = [&](std::size_t i) {
        try {
            check_file(entries[i]);
        } catch (const StfsDamage& damage) {
            verdict(i, &damage);
            return;
        }
        verdict(i, nullptr);
    };
    // One pool job for all queued files. On success, every member gets a null verdict.
    const auto flush = [&] {
        if (members.empty()) return;
        pool.start_reading(read, offsets, digests);
        const auto fault = pool.wait();
        offsets.clear();
        digests.clear();
        if (!fault) {
            for (const std::size_t i : members) verdict(i, nullptr);
        } else {
            // Each file again on its own, to tell which failed. Should the package have changed
            // meanwhile so that all pass, none of them is called fine.
            std::vector<std::optional<StfsDamage>> found;
            for (const std::size_t i : members) {
                found.emplace_back();
                try {
                    check_file(entries[i]);
                } catch (const StfsDamage& damage) {
                    found.back() = damage;
                }
            }
            const bool told = std::any_of(found.begin(), found.end(),
                                          [](const auto& damage) { return damage.has_value(); });
            for (std::size_t k = 0; k < members.size(); ++k) {
                // The rerun found nothing, so the pool's fault kind is reported against every file
                // of the batch.
                if (!told) found[k] = _damage(*fault, quoted_file(entries[members[k]].name));
                verdict(members[k], found[k] ? &*found[k] : nullptr);
            }
        }
        members.clear();
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const StfsFileEntry& entry = entries[i];
        const std::uint64_t blocks = blocks_for(entry.file_size);
        // Flushes when the file would overflow the job. With 4000 blocks queued, a 200-block file
        // exceeds the 96 left, so the queue is sent first.
        if (blocks > CHECK_JOB_BLOCKS - offsets.size()) flush();
        // check_file splits such a file into jobs of CHECK_JOB_BLOCKS blocks.
        if (blocks > CHECK_JOB_BLOCKS) {
            one(i);
            continue;
        }
        std::vector<Run> runs;
        try {
            runs = _chain(entry.start_block, blocks, quoted_file(entry.name));
        } catch (const StfsDamage& damage) {
            // Earlier members are judged first, so verdicts stay in index order.
            flush();
            verdict(i, &damage);
            continue;
        }
        for (const Span& span : _spans(runs, entry.file_size)) {
            for (std::uint64_t b = 0; b < span.length / BLOCK_SIZE; ++b) {
                offsets.push_back(span.offset + b * BLOCK_SIZE);
                digests.push_back(_block_digest(static_cast<std::uint32_t>(span.first_block + b)));
            }
        }
        members.push_back(i);
    }
    flush();
}

// Only walks the chains; no data block is read or hashed. Entries of size 0 have no chain and are
// skipped. The first bad chain throws.
void PackageReader::check_links() const {
    for (const auto& entry : entries_) {
        if (entry.file_size > 0)
            _chain(entry.start_block, blocks_for(entry.file_size), quoted_file(entry.name));
    }
}

// The chain is walked first, so every block is bounds-checked before any read. The file is then
// hashed on the pool in jobs of up to CHECK_JOB_BLOCKS blocks, and the first faulty job throws,
// naming the file. A file of size 0 starts no job.
void PackageReader::check_file(const StfsFileEntry& entry) const {
    const std::string what = quoted_file(entry.name);
    const auto runs = _chain(entry.start_block, blocks_for(entry.file_size), what);
    // The pool's workers read the blocks themselves: reads and hashing on every core.
    const HashPool::BlockReader read = [this](std::uint64_t offset, std::span<std::uint8_t> out) {
        return _read_at(offset, out);
    };
    std::vector<std::uint64_t> offsets;
    std::vector<Sha1Digest> digests;
    HashPool& pool = _pool();
    // A failure must not leave the pool reading into lists that go away.
    struct Drain {
        HashPool& pool;
        ~Drain() { pool.drain(); }
    } drain{pool};
    const auto check = [&] {
        if (offsets.empty()) return;
        pool.start_reading(read, offsets, digests);
        if (const auto fault = pool.wait()) throw _damage(*fault, what);
        // Cleared only after wait(): the workers read these lists until the job is done.
        offsets.clear();
        digests.clear();
    };
    for (const Span& span : _spans(runs, entry.file_size)) {
        for (std::uint64_t b = 0; b < span.length / BLOCK_SIZE; ++b) {
            offsets.push_back(span.offset + b * BLOCK_SIZE);
            digests.push_back(_block_digest(static_cast<std::uint32_t>(span.first_block + b)));
            if (offsets.size() == CHECK_JOB_BLOCKS) check();
        }
    }
    check();
}

}  // namespace stfs_extract
