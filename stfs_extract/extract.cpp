#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "files/files.h"
#include "files/thread_annotations.h"
#include "stfs_extract/internal/file_names.h"
#include "stfs_extract/internal/free_space.h"
#include "stfs_extract/internal/hash_pool.h"
#include "stfs_extract/internal/package_reader.h"
#include "stfs_extract/stfs_package.h"

namespace stfs_extract {
namespace {

// Bytes read from the package at a time: each of the two buffers extraction holds.
constexpr std::size_t COPY_CHUNK = 1 << 20;
// Blocks read back from an output and handed to the pool at a time.
constexpr std::size_t CHECK_JOB_BLOCKS = 4096;
// Buffers of COPY_CHUNK that reading may run ahead of writing by, the two in hand included.
constexpr std::size_t BUFFERS_AHEAD = 8;
[[noreturn]] void fail(const std::error_code& ec, const std::filesystem::path& path) {
    throw StfsError(files::describe(ec, path));
}

// The nearest folder at or above `path` that exists: where the output's file system is asked.
std::filesystem::path existing_ancestor(std::filesystem::path path) {
    while (!files::exists_quietly(path) && path.has_relative_path()) path = path.parent_path();
    return path.empty() ? std::filesystem::path(".") : path;
}

bool is_real_folder(const std::filesystem::path& path) {
    return files::is_real_folder_quietly(path);
}

void create_folder(const std::filesystem::path& folder) {
    if (const auto ec = files::create_folders(folder)) fail(ec, folder);
}

// "RAWFiles" must be a folder of our own: a link there would send the copies elsewhere.
void create_own_folder(const std::filesystem::path& folder) {
    if (files::is_link_quietly(folder)) {
        if (const auto ec = files::remove_entry(folder)) fail(ec, folder);
    }
    create_folder(folder);
}

files::UniqueFile open_output(const std::filesystem::path& path) {
    // A folder is never replaced: say what is there rather than that something is.
    if (is_real_folder(path)) fail(std::make_error_code(std::errc::is_a_directory), path);
    std::error_code ec;
    files::UniqueFile out = files::replace_with_new_file(path, ec);
    if (!out) fail(ec, path);
    return out;
}

void close_output(files::UniqueFile out, const std::filesystem::path& path) {
    std::FILE* f = out.release();
    // The stream remembers a write that failed where nobody asked (a flush inside a clone).
    const bool failed_before = std::ferror(f) != 0;
    if (std::fclose(f) != 0) fail(files::errno_error(), path);
    if (failed_before) fail(std::make_error_code(std::errc::io_error), path);
}

struct Output {
    std::FILE* file;
    const std::filesystem::path* path;
};

// The room that writing `entries` (their `sizes` stored bytes) into `out_dir` takes, counting
// what the files they replace give back.
Room room_for(const std::filesystem::path& out_dir, const std::vector<StfsFileEntry>& entries,
              const std::vector<std::uint64_t>& sizes, const SecondCopies& copies) {
    const std::filesystem::path raw_dir = out_dir / files::path_from_utf8(copies.folder);
    // A link where the copies go is replaced by an empty folder: what it leads to is not ours.
    const bool raw_is_ours = is_real_folder(raw_dir);
    std::map<std::filesystem::path, std::uint64_t> held;
    const auto look = [&](const std::filesystem::path& path) {
        if (const auto size = files::sole_file_size(path)) held.emplace(path, *size);
    };
    for (const auto& entry : entries) {
        const auto name = files::path_from_utf8(entry.name);
        look(out_dir / name);
        if (raw_is_ours && copies.copied(entry.name)) look(raw_dir / name);
    }
    Room room;
    room.needed = space_needed(out_dir, entries, sizes, held, copies);
    if (room.needed == 0) return room;
    const std::filesystem::path asked = existing_ancestor(out_dir);
    if (const auto ec = files::free_space(asked, room.available)) fail(ec, asked);
    return room;
}

// Fails unless the files that `entries` will write fit in the free space.
void check_free_space(const std::filesystem::path& out_dir,
                      const std::vector<StfsFileEntry>& entries,
                      const std::vector<std::uint64_t>& sizes, const SecondCopies& copies) {
    const Room room = room_for(out_dir, entries, sizes, copies);
    if (room.fits()) return;
    const std::uint64_t larger = std::max<std::uint64_t>(room.needed, room.available);
    throw StfsError("Not enough disk space to extract this package: it needs " +
                    files::format_size(room.needed, larger) + " but only " +
                    files::format_size(room.available, larger) +
                    " is free. Free some space and try again: " + files::path_to_utf8(out_dir));
}

// `entries` under the names they get below the output folder (with `tree`, their folders').
std::vector<StfsFileEntry> placed_entries(std::vector<StfsFileEntry> entries,
                                          const std::vector<std::string>& names) {
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].name = names[i];
    return entries;
}

// Everything about the listing that can fail does so here, before anything is written.
void check_before_writing(const std::filesystem::path& package,
                          const std::filesystem::path& out_dir,
                          const std::vector<StfsFileEntry>& entries,
                          const std::vector<std::uint64_t>& sizes, const SecondCopies& copies) {
    if (const auto refusal = unstorable_name(entries, copies.folder, package))
        throw StfsError(*refusal);
    check_free_space(out_dir, entries, sizes, copies);
}

// Flushes every written file, then the folders that name them.
void sync_outputs(const std::filesystem::path& out_dir, const std::vector<std::string>& names,
                  const SecondCopies& copies) {
    const std::filesystem::path raw_dir = out_dir / files::path_from_utf8(copies.folder);
    // One pass over the whole file system first: each file's own flush then finds nothing left
    // to write, where on its own it would commit the journal once per file.
    files::sync_file_system(out_dir);
    std::vector<std::string> distinct = names;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (const auto& name : distinct) {
        const auto path = out_dir / files::path_from_utf8(name);
        if (const auto ec = files::sync_path(path)) fail(ec, path);
        if (!copies.copied(name)) continue;
        const auto raw_path = raw_dir / files::path_from_utf8(name);
        if (const auto ec = files::sync_path(raw_path)) fail(ec, raw_path);
    }
    if (!copies.folder.empty()) {
        if (const auto ec = files::sync_folder(raw_dir)) fail(ec, raw_dir);
    }
    if (const auto ec = files::sync_folder(out_dir)) fail(ec, out_dir);
}

// The extent of `map` that holds byte `at`; null in a hole.
const files::StoredExtent* extent_at(const std::vector<files::StoredExtent>& map,
                                     std::uint64_t at) {
    const auto after =
        std::upper_bound(map.begin(), map.end(), at,
                         [](std::uint64_t x, const auto& extent) { return x < extent.logical; });
    if (after == map.begin()) return nullptr;
    const auto& extent = *std::prev(after);
    return at - extent.logical < extent.length ? &extent : nullptr;
}

// Whether bytes [a, a + length) of the file that `first` maps lie at the very places on the
// storage of bytes [b, b + length) of the file that `second` maps.
bool same_places(const std::vector<files::StoredExtent>& first, std::uint64_t a,
                 const std::vector<files::StoredExtent>& second, std::uint64_t b,
                 std::uint64_t length) {
    for (std::uint64_t done = 0; done < length;) {
        const auto* x = extent_at(first, a + done);
        const auto* y = extent_at(second, b + done);
        if (!x || !y) return false;
        const std::uint64_t in_x = a + done - x->logical, in_y = b + done - y->logical;
        if (x->physical + in_x != y->physical + in_y) return false;
        done += std::min({x->length - in_x, y->length - in_y, length - done});
    }
    return true;
}

}  // namespace

namespace {

// Copies one package at a time into output files, by sharing storage where the file system
// allows and through two buffers otherwise; every block is checked either way, on the pool's
// cores while the caller reads and writes. What is checked is what the output holds: a shared
// prefix is proved by where its storage lies, or read back from the output, the rest is checked
// in the buffer written.
class Copier {
  public:
    // `largest`: the most bytes one file will take, so that small packages take small buffers.
    Copier(const PackageReader& package, const files::ReadOnlyFile* source, std::uint64_t largest)
        : package_(package),
          source_(source),
          cloning_(source != nullptr),
          buffer_size_(static_cast<std::size_t>(std::min<std::uint64_t>(
              (largest + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE, COPY_CHUNK))) {}
    // A failure leaves the pool hashing a buffer of ours: it must be done before they go.
    ~Copier() {
        if (pool_) pool_->drain();
    }
    Copier(const Copier&) = delete;
    Copier& operator=(const Copier&) = delete;

    // Checks every block at `spans` and writes the file's bytes from `from` on into each output
    // at the same position. Blocks before `from` are whole blocks that the output `shared`
    // already holds (shared storage): they are read back from it at `shared_path`. The fault
    // when a block is damaged or missing.
    std::optional<Fault> copy(const std::vector<PackageReader::Span>& spans, std::uint64_t from,
                              const std::vector<Output>& outputs,
                              const std::filesystem::path* shared_path = nullptr) {
        if (!pool_) pool_ = &package_._pool();
        for (int i = 0; i < 2; ++i) {
            if (buffers_[i].empty())
                buffers_[i].resize(std::max<std::size_t>(buffer_size_, BLOCK_SIZE));
            digests_[i].clear();
        }
        if (from > 0) {
            const Proof proof = _prove_shared(spans, from, outputs.front().file);
            if (proof.proved) {
                if (proof.fault) return proof.fault;
            } else if (const auto fault = _check_shared(spans, from, *shared_path)) {
                return fault;
            }
        }
        for (const Output& out : outputs) {
            if (const auto ec = files::seek_to(out.file, from)) fail(ec, *out.path);
        }
        std::uint64_t position = from;  // in the file, of the current buffer's first byte
        std::size_t filled = 0;         // bytes of the current buffer
        std::uint64_t useful = 0;       // of them, bytes of the file
        int current = 0;
        bool pending = false;  // the other buffer is being checked
        // Hands the current buffer to the pool and writes it; false on a mismatch found.
        const auto hand_over = [&]() -> bool {
            if (pending && pool_->wait()) return false;
            pending = false;
            const std::uint64_t begin = std::max(position, from);
            const std::uint64_t end = position + useful;
            pool_->start(std::span(buffers_[current]).first(filled), digests_[current]);
            pending = true;
            if (end > begin) {
                const auto* at = buffers_[current].data() + (begin - position);
                const auto length = static_cast<std::size_t>(end - begin);
                for (const Output& out : outputs) {
                    if (std::fwrite(at, 1, length, out.file) != length)
                        fail(files::errno_error(), *out.path);
                }
            }
            position += useful;
            filled = 0;
            useful = 0;
            current ^= 1;
            digests_[current].clear();
            return true;
        };
        const auto finish = [&](std::optional<Fault> fault) -> std::optional<Fault> {
            if (pending) {
                const auto found = pool_->wait();
                if (!fault) fault = found;
            }
            return fault;
        };
        std::uint64_t at_in_file = 0;  // of the current span's first byte
        for (const auto& span : spans) {
            // Whole blocks before `from` were checked in the output.
            for (std::uint64_t done = from > at_in_file ? std::min(from - at_in_file, span.length)
                                                        : 0;
                 done < span.length;) {
                auto& buffer = buffers_[current];
                const auto take = static_cast<std::size_t>(
                    std::min<std::uint64_t>(span.length - done, buffer.size() - filled));
                const std::size_t got =
                    package_._read_at(span.offset + done, std::span(buffer).subspan(filled, take));
                // The package shrank since it was opened.
                if (got < take) return finish(Fault::incomplete);
                for (std::uint64_t b = done / BLOCK_SIZE; b < (done + take) / BLOCK_SIZE; ++b)
                    digests_[current].push_back(
                        package_._block_digest(static_cast<std::uint32_t>(span.first_block + b)));
                useful += std::min<std::uint64_t>(span.bytes > done ? span.bytes - done : 0, take);
                filled += take;
                done += take;
                if (filled == buffer.size() && !hand_over()) return finish(Fault::damaged);
            }
            at_in_file += span.length;
        }
        if (filled > 0 && !hand_over()) return finish(Fault::damaged);
        return finish(std::nullopt);
    }

    struct Proof {
        bool proved;                 // else nothing is known of the output yet
        std::optional<Fault> fault;  // of the package's blocks
    };
    // Proves what the first `shared` bytes (whole blocks) of `out` hold without reading them: the
    // package's blocks there are hashed, and then the output's bytes are found at the very places
    // on the storage where the package's bytes lie. A file system that shares storage never
    // writes it in place (a write to either file moves that file's bytes elsewhere), so the
    // output holds the bytes that were hashed. Not proved where the system cannot tell or the
    // places differ, as when the package was rewritten after the clone.
    Proof _prove_shared(const std::vector<PackageReader::Span>& spans, std::uint64_t shared,
                        std::FILE* out) {
        if (!proving_) return {false, std::nullopt};
        const auto out_map = files::stored_extents(out, 0, shared);
        if (!out_map) {
            proving_ = false;  // the system cannot tell: do not ask for every file
            return {false, std::nullopt};
        }
        struct Range {
            std::uint64_t in_package, in_file, length;
        };
        std::vector<Range> ranges;
        std::vector<std::uint64_t> offsets;
        std::vector<Sha1Digest> digests;
        const HashPool::BlockReader read = [&](std::uint64_t offset, std::span<std::uint8_t> to) {
            return package_._read_at(offset, to);
        };
        std::optional<Fault> fault;
        const auto check = [&] {
            if (!offsets.empty() && !fault) {
                pool_->start_reading(read, offsets, digests);
                fault = pool_->wait();
            }
            offsets.clear();
            digests.clear();
        };
        std::uint64_t at = 0;  // in the file
        for (const auto& span : spans) {
            if (at >= shared) break;
            const std::uint64_t length = std::min(span.length, shared - at);
            ranges.push_back({span.offset, at, length});
            for (std::uint64_t b = 0; b < length / BLOCK_SIZE; ++b) {
                offsets.push_back(span.offset + b * BLOCK_SIZE);
                digests.push_back(
                    package_._block_digest(static_cast<std::uint32_t>(span.first_block + b)));
                if (offsets.size() == CHECK_JOB_BLOCKS) check();
            }
            at += length;
        }
        check();
        if (fault) return {true, fault};
        // Asked only now: a write to the package since the clone has moved its bytes by then.
        std::uint64_t low = UINT64_MAX, high = 0;
        for (const Range& r : ranges) {
            low = std::min(low, r.in_package);
            high = std::max(high, r.in_package + r.length);
        }
        const auto package_map = files::stored_extents(*source_, low, high - low);
        if (!package_map) return {false, std::nullopt};
        for (const Range& r : ranges) {
            if (!same_places(*package_map, r.in_package, *out_map, r.in_file, r.length))
                return {false, std::nullopt};
        }
        return {true, std::nullopt};
    }

    // Checks the first `shared` bytes (whole blocks) of the output at `path` as it holds them,
    // read back by the pool's workers.
    std::optional<Fault> _check_shared(const std::vector<PackageReader::Span>& spans,
                                       std::uint64_t shared, const std::filesystem::path& path) {
        std::error_code ec;
        const files::ReadOnlyFile output = files::ReadOnlyFile::open(path, ec);
        if (ec) fail(ec, path);
        const HashPool::BlockReader read = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
            std::size_t got = 0;
            if (const auto error = output.read_at(offset, out, got))
                throw StfsError(files::describe(error, path));
            return got;
        };
        std::vector<std::uint64_t> offsets;
        std::vector<Sha1Digest> digests;
        const auto check = [&]() -> std::optional<Fault> {
            if (offsets.empty()) return std::nullopt;
            pool_->start_reading(read, offsets, digests);
            const auto fault = pool_->wait();
            offsets.clear();
            digests.clear();
            return fault;
        };
        std::uint64_t at = 0;  // in the file
        for (const auto& span : spans) {
            for (std::uint64_t b = 0; b < span.length / BLOCK_SIZE && at < shared; ++b) {
                offsets.push_back(at);
                digests.push_back(
                    package_._block_digest(static_cast<std::uint32_t>(span.first_block + b)));
                at += BLOCK_SIZE;
                if (offsets.size() == CHECK_JOB_BLOCKS) {
                    if (const auto fault = check()) return fault;
                }
            }
        }
        return check();
    }

    // Shares the storage of the longest prefix of whole blocks it can; returns its length (0
    // when refused).
    std::uint64_t clone(const std::vector<PackageReader::Span>& spans, std::FILE* out) {
        std::uint64_t done = 0;
        if (!cloning_) return 0;
        for (const auto& span : spans) {
            const std::uint64_t whole = span.bytes / ALLOCATION_UNIT * ALLOCATION_UNIT;
            if (whole > 0 && !files::clone_range(*source_, span.offset, out, done, whole)) {
                // Refused once, refused for good: do not pay for a failing call per file.
                cloning_ = false;
                break;
            }
            done += whole;
            if (whole < span.length) break;
        }
        return done;
    }

    bool cloning() const { return cloning_; }

  private:
    const PackageReader& package_;
    const files::ReadOnlyFile* source_;
    bool cloning_;
    bool proving_ = true;
    std::size_t buffer_size_;
    std::vector<std::uint8_t> buffers_[2];
    std::vector<Sha1Digest> digests_[2];
    HashPool* pool_ = nullptr;
};

// One file's bytes in a buffer of ReadAhead.
struct Piece {
    std::size_t file;        // of the files ReadAhead was given
    std::size_t at;          // in the buffer: a whole block
    std::uint64_t position;  // in the file
    std::size_t bytes;       // of the file; the blocks they take lie from `at` on
};

// Whole blocks read from the package in file order, small files side by side, with the digests
// the package's table holds for them.
struct Chunk {
    std::vector<std::uint8_t> bytes;
    std::size_t filled = 0;
    std::vector<Sha1Digest> digests;
    std::vector<Piece> pieces;
    // The file whose read came short (the package shrank): nothing of it follows.
    std::optional<std::size_t> cut;
    std::exception_ptr error;  // reading failed here: nothing follows
    bool last = false;

    std::span<const std::uint8_t> blocks() const { return std::span(bytes).first(filled); }
    // The piece that holds the chunk's block `block`.
    const Piece& piece_of(std::size_t block) const {
        const auto after =
            std::upper_bound(pieces.begin(), pieces.end(), block * BLOCK_SIZE,
                             [](std::size_t at, const Piece& piece) { return at < piece.at; });
        return *std::prev(after);
    }
};

// Reads the files at `spans` on a thread of its own into a few buffers, so that reading runs
// ahead of the writes and the pool's checks. Only that thread asks the package for anything
// while it runs.
class ReadAhead {
  public:
    ReadAhead(const PackageReader& package, std::vector<std::vector<PackageReader::Span>> spans,
              HashPool& pool)
        : package_(package), spans_(std::move(spans)), pool_(pool) {
        std::uint64_t total = 0;
        for (const auto& file : spans_) {
            for (const auto& span : file) total += span.length;
        }
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(total, COPY_CHUNK));
        const std::size_t count = std::clamp<std::size_t>(
            static_cast<std::size_t>((total + COPY_CHUNK - 1) / COPY_CHUNK), 1, BUFFERS_AHEAD);
        chunks_.resize(count);
        for (auto& chunk : chunks_) {
            chunk.bytes.resize(std::max<std::size_t>(size, BLOCK_SIZE));
            free_.push_back(&chunk);
        }
        try {
            thread_ = std::thread([this] { _run(); });
        } catch (const std::system_error&) {
            // No thread: next() reads each chunk itself when asked.
        }
    }
    // The pool may still be hashing a chunk of ours, and the thread filling one.
    ~ReadAhead() {
        pool_.drain();
        {
            const files::MutexLock lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next chunk in file order; null after the last.
    Chunk* next() EXCLUDES(mutex_) {
        if (!thread_.joinable()) {
            const files::MutexLock lock(mutex_);
            // Two chunks are in hand at most, and there is one buffer only when one holds all.
            if (done_ || free_.empty()) return nullptr;
            Chunk* chunk = free_.back();
            free_.pop_back();
            _fill(*chunk);
            done_ = chunk->last;
            return chunk;
        }
        files::MutexLock lock(mutex_);
        while (filled_.empty() && !done_) lock.wait(changed_);
        if (filled_.empty()) return nullptr;
        Chunk* chunk = filled_.front();
        filled_.pop_front();
        return chunk;
    }

    // Gives a chunk that next() returned back to be filled again.
    void release(Chunk* chunk) EXCLUDES(mutex_) {
        {
            const files::MutexLock lock(mutex_);
            free_.push_back(chunk);
        }
        changed_.notify_all();
    }

  private:
    void _run() EXCLUDES(mutex_) {
        for (;;) {
            Chunk* chunk = nullptr;
            {
                files::MutexLock lock(mutex_);
                while (free_.empty() && !stopping_) lock.wait(changed_);
                if (stopping_) return;
                chunk = free_.back();
                free_.pop_back();
            }
            _fill(*chunk);
            {
                const files::MutexLock lock(mutex_);
                filled_.push_back(chunk);
                if (chunk->last) done_ = true;
            }
            changed_.notify_all();
            if (chunk->last) return;
        }
    }

    // Fills `chunk` from where the previous one ended.
    void _fill(Chunk& chunk) {
        chunk.filled = 0;
        chunk.digests.clear();
        chunk.pieces.clear();
        chunk.cut.reset();
        chunk.error = nullptr;
        chunk.last = false;
        try {
            while (file_ < spans_.size()) {
                const auto& spans = spans_[file_];
                if (span_ == spans.size()) {
                    ++file_;
                    span_ = 0;
                    done_in_span_ = 0;
                    at_in_file_ = 0;
                    continue;
                }
                if (chunk.filled == chunk.bytes.size()) return;
                const auto& span = spans[span_];
                const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(
                    span.length - done_in_span_, chunk.bytes.size() - chunk.filled));
                const std::size_t got =
                    package_._read_at(span.offset + done_in_span_,
                                      std::span(chunk.bytes).subspan(chunk.filled, take));
                if (got < take) {
                    chunk.cut = file_;
                    chunk.last = true;
                    return;
                }
                for (std::uint64_t b = done_in_span_ / BLOCK_SIZE;
                     b < (done_in_span_ + take) / BLOCK_SIZE; ++b)
                    chunk.digests.push_back(
                        package_._block_digest(static_cast<std::uint32_t>(span.first_block + b)));
                const auto bytes = static_cast<std::size_t>(std::min<std::uint64_t>(
                    span.bytes > done_in_span_ ? span.bytes - done_in_span_ : 0, take));
                if (!chunk.pieces.empty() && chunk.pieces.back().file == file_)
                    chunk.pieces.back().bytes += bytes;
                else
                    chunk.pieces.push_back(
                        {file_, chunk.filled, at_in_file_ + done_in_span_, bytes});
                chunk.filled += take;
                done_in_span_ += take;
                if (done_in_span_ == span.length) {
                    at_in_file_ += span.length;
                    done_in_span_ = 0;
                    ++span_;
                }
            }
            chunk.last = true;
        } catch (...) {
            chunk.error = std::current_exception();
            chunk.last = true;
        }
    }

    const PackageReader& package_;
    const std::vector<std::vector<PackageReader::Span>> spans_;
    HashPool& pool_;
    std::vector<Chunk> chunks_;
    // Where reading stands; the reading thread's alone.
    std::size_t file_ = 0, span_ = 0;
    std::uint64_t done_in_span_ = 0, at_in_file_ = 0;

    files::Mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<Chunk*> free_ GUARDED_BY(mutex_);
    std::deque<Chunk*> filled_ GUARDED_BY(mutex_);
    bool done_ GUARDED_BY(mutex_) = false;  // the last chunk is filled
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

// A file whose blocks failed their check leaves nothing under its name.
void remove_damaged(files::UniqueFile file, const std::filesystem::path& path) {
    file.reset();
    files::remove_entry(path);
}

// Where each entry goes below the output folder: its name, or with `tree` its folders too.
// Throws StfsError for folders that cannot be stored.
std::vector<std::string> destinations(const PackageReader& package, bool tree,
                                      std::string_view copies_folder) {
    const auto& all = package.list_files();
    std::vector<std::string> out;
    out.reserve(all.size());
    if (!tree) {
        for (const auto& entry : all) out.push_back(entry.name);
        return out;
    }
    const auto folders = package.folder_paths();
    std::map<std::string, std::vector<StfsFileEntry>> by_folder;
    for (std::size_t i = 0; i < all.size(); ++i) {
        out.push_back(folders[i].empty() ? all[i].name : folders[i] + "/" + all[i].name);
        // A folder is checked in its parent as a file of its name would be.
        StfsFileEntry stored = all[i];
        stored.file_size = std::max<std::uint32_t>(stored.file_size, 1);
        by_folder[folders[i]].push_back(std::move(stored));
    }
    for (const auto& [folder, entries] : by_folder) {
        // The second copies go beside the top folder's files only.
        if (const auto refusal = unstorable_name(
                entries, folder.empty() ? copies_folder : std::string_view(), package.path()))
            throw StfsError(*refusal);
    }
    return out;
}

}  // namespace

void PackageReader::written_entries(const ExtractOptions& options,
                                    std::vector<StfsFileEntry>& entries,
                                    std::vector<std::string>& names) const {
    const auto all_destinations = destinations(*this, options.tree, options.second_copies.folder);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const StfsFileEntry& entry = entries_[i];
        // Size-0 entries are folder placeholders.
        if (entry.file_size == 0 ||
            std::any_of(options.skipped_names.begin(), options.skipped_names.end(),
                        [&](const std::string& skipped) {
                            return files::ascii_lower(entry.name) == files::ascii_lower(skipped);
                        }))
            continue;
        entries.push_back(entry);
        names.push_back(all_destinations[i]);
    }
}

Room PackageReader::room(const std::filesystem::path& out_dir, const ExtractOptions& options,
                         std::uint64_t earlier) const {
    std::vector<StfsFileEntry> entries;
    std::vector<std::string> names;
    written_entries(options, entries, names);
    std::vector<std::uint64_t> sizes;
    for (const auto& entry : entries) sizes.push_back(entry.file_size);
    Room room = room_for(out_dir, options.tree ? placed_entries(entries, names) : entries, sizes,
                         options.second_copies);
    room.earlier = earlier;
    return room;
}

Room StfsPackage::room(const std::filesystem::path& out_dir, const ExtractOptions& options,
                       std::uint64_t earlier) const {
    return reader_of(*this).room(out_dir, options, earlier);
}

std::vector<std::string> PackageReader::extract_all(const std::filesystem::path& out_dir,
                                                    const ProgressCallback& progress,
                                                    const ExtractOptions& options) const {
    const SecondCopies& copies = options.second_copies;
    const bool copying = !copies.folder.empty();
    const std::filesystem::path raw_dir = out_dir / files::path_from_utf8(copies.folder);

    // Everything that can fail on the package alone fails here, before anything is written.
    std::vector<StfsFileEntry> entries;
    std::vector<std::string> names;  // below out_dir
    written_entries(options, entries, names);
    std::vector<std::uint64_t> sizes;
    sizes.reserve(entries.size());
    for (const auto& entry : entries) sizes.push_back(entry.file_size);
    if (options.tree) {
        check_free_space(out_dir, placed_entries(entries, names), sizes, copies);
    } else {
        check_before_writing(path_, out_dir, entries, sizes, copies);
    }
    std::vector<std::vector<Run>> runs;
    runs.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        runs.push_back(_chain(entries[i].start_block, blocks_for(entries[i].file_size),
                              quoted_file(names[i])));
    }

    create_folder(out_dir);
    if (copying) create_own_folder(raw_dir);

    Copier copier(*this, source_->plain_file(),
                  sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end()));
    std::vector<std::string> written;
    written.reserve(entries.size());
    // File by file while storage can be shared; once it cannot, the rest in one stream.
    std::size_t i = 0;
    for (; i < entries.size() && copier.cloning(); ++i) {
        const StfsFileEntry& entry = entries[i];
        if (progress) progress(i, entries.size(), names[i]);
        const auto spans = _spans(runs[i], entry.file_size);
        const std::filesystem::path name = files::path_from_utf8(names[i]);
        const std::filesystem::path path = out_dir / name;
        const std::filesystem::path raw_path = raw_dir / name;
        // Only the top folder's files are the game's.
        const bool required = copies.copied(names[i]);
        if (options.tree) {
            std::filesystem::path folder;
            for (const auto& part : name.parent_path())
                create_own_folder(out_dir / (folder /= part));
        }
        const auto damaged = [&](Fault fault, files::UniqueFile out, files::UniqueFile raw) {
            remove_damaged(std::move(out), path);
            if (required) remove_damaged(std::move(raw), raw_path);
            return _damage(fault, quoted_file(names[i]));
        };

        files::UniqueFile out = open_output(path);
        const std::uint64_t cloned = copier.clone(spans, out.get());
        files::UniqueFile raw;
        std::optional<Fault> fault;
        if (required && !copier.cloning()) {
            raw = open_output(raw_path);
            if (cloned == 0) {
                // Both copies from the same reads.
                fault = copier.copy(spans, 0, {{out.get(), &path}, {raw.get(), &raw_path}});
            } else {
                fault = copier.copy(spans, cloned, {{out.get(), &path}}, &path);
                if (!fault) fault = copier.copy(spans, 0, {{raw.get(), &raw_path}});
            }
        } else {
            fault = copier.copy(spans, cloned, {{out.get(), &path}}, &path);
        }
        if (fault) throw damaged(*fault, std::move(out), std::move(raw));
        if (options.durable) {
            if (const auto ec = files::start_writeback(out.get())) fail(ec, path);
        }
        close_output(std::move(out), path);
        written.push_back(names[i]);
        if (required) {
            if (!raw) {
                raw = open_output(raw_path);
                // The copy shares what was checked above, or is read and checked again.
                if (!copier.cloning() || !files::clone_file(path, raw.get())) {
                    if (const auto again = copier.copy(spans, 0, {{raw.get(), &raw_path}}))
                        throw damaged(*again, nullptr, std::move(raw));
                }
            }
            if (options.durable) {
                if (const auto ec = files::start_writeback(raw.get())) fail(ec, raw_path);
            }
            close_output(std::move(raw), raw_path);
        }
    }
    if (i < entries.size()) {
        const std::size_t first = i;
        std::vector<std::vector<Span>> spans;
        for (std::size_t k = first; k < entries.size(); ++k)
            spans.push_back(_spans(runs[k], entries[k].file_size));
        HashPool& pool = _pool();
        // Told before any of it is read, as file by file.
        if (progress) progress(first, entries.size(), names[first]);
        ReadAhead ahead(*this, std::move(spans), pool);

        // The file being written (of those `ahead` reads): opened at its first piece, closed
        // once its last is checked and written.
        std::size_t open_file = SIZE_MAX;
        files::UniqueFile out, raw;
        std::filesystem::path path, raw_path;
        bool required = false;
        const auto open = [&](std::size_t k) {
            const std::size_t e = first + k;
            if (progress && k > 0) progress(e, entries.size(), names[e]);
            const std::filesystem::path name = files::path_from_utf8(names[e]);
            path = out_dir / name;
            raw_path = raw_dir / name;
            required = copies.copied(names[e]);
            if (options.tree) {
                std::filesystem::path folder;
                for (const auto& part : name.parent_path())
                    create_own_folder(out_dir / (folder /= part));
            }
            out = open_output(path);
            // Both copies from the same reads.
            if (required) raw = open_output(raw_path);
            open_file = k;
        };
        const auto close = [&] {
            if (options.durable) {
                if (const auto ec = files::start_writeback(out.get())) fail(ec, path);
            }
            close_output(std::move(out), path);
            written.push_back(names[first + open_file]);
            if (required) {
                if (options.durable) {
                    if (const auto ec = files::start_writeback(raw.get())) fail(ec, raw_path);
                }
                close_output(std::move(raw), raw_path);
            }
            open_file = SIZE_MAX;
        };
        const auto refuse = [&](std::size_t k, Fault fault) {
            // What was under its name goes too, as when the fault shows after its first write.
            if (open_file != k) open(k);
            remove_damaged(std::move(out), path);
            if (required) remove_damaged(std::move(raw), raw_path);
            throw _damage(fault, quoted_file(names[first + k]));
        };
        // Writes what `chunk` holds of the files before the first fault, which ends it.
        const auto write = [&](const Chunk& chunk, std::optional<Fault> fault,
                               std::size_t fault_block) {
            const std::size_t damaged = fault ? chunk.piece_of(fault_block).file : SIZE_MAX;
            for (const Piece& piece : chunk.pieces) {
                if (piece.file == damaged) break;
                if (open_file != piece.file) open(piece.file);
                const std::uint8_t* at = chunk.bytes.data() + piece.at;
                if (std::fwrite(at, 1, piece.bytes, out.get()) != piece.bytes)
                    fail(files::errno_error(), path);
                if (required && std::fwrite(at, 1, piece.bytes, raw.get()) != piece.bytes)
                    fail(files::errno_error(), raw_path);
                if (piece.position + piece.bytes == entries[first + piece.file].file_size) close();
            }
            if (fault) refuse(damaged, *fault);
            if (chunk.error) std::rethrow_exception(chunk.error);
            if (chunk.cut) refuse(*chunk.cut, Fault::incomplete);
        };
        // Each chunk is hashed while the one before it is written, and read before both.
        Chunk* previous = nullptr;
        std::optional<Fault> previous_fault;
        std::size_t previous_fault_block = 0;
        for (;;) {
            Chunk* chunk = previous && (previous_fault || previous->last) ? nullptr : ahead.next();
            if (chunk) pool.start(chunk->blocks(), chunk->digests);
            if (previous) {
                write(*previous, previous_fault, previous_fault_block);
                ahead.release(previous);
            }
            if (!chunk) break;
            previous_fault = pool.wait();
            if (previous_fault) previous_fault_block = pool.first_fault();
            previous = chunk;
        }
    }
    if (options.durable) sync_outputs(out_dir, written, copies);
    if (progress) progress(entries.size(), entries.size(), "done");
    return written;
}

}  // namespace stfs_extract
