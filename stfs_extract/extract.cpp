#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "files/files.h"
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

// Fails unless the files that `entries` will write (their `sizes` stored bytes) fit in the free
// space of the output's file system, counting what the files they replace give back.
void check_free_space(const std::filesystem::path& out_dir,
                      const std::vector<StfsFileEntry>& entries,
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
    const std::uint64_t needed = space_needed(out_dir, entries, sizes, held, copies);
    if (needed == 0) return;
    const std::filesystem::path asked = existing_ancestor(out_dir);
    std::uint64_t available = 0;
    if (const auto ec = files::free_space(asked, available)) fail(ec, asked);
    if (needed <= available) return;
    const std::uint64_t larger = std::max<std::uint64_t>(needed, available);
    throw StfsError("Not enough disk space to extract this package: it needs " +
                    files::format_size(needed, larger) + " but only " +
                    files::format_size(available, larger) +
                    " is free. Free some space and try again: " + files::path_to_utf8(out_dir));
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

}  // namespace

namespace {

// Copies one package at a time into output files, by sharing storage where the file system
// allows and through two buffers otherwise; every block is checked either way, on the pool's
// cores while the caller reads and writes. What is checked is what the output holds: the bytes
// of a shared prefix are read back from the output, the rest from the buffer written.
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
            if (const auto fault = _check_shared(spans, from, *shared_path)) return fault;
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
    std::size_t buffer_size_;
    std::vector<std::uint8_t> buffers_[2];
    std::vector<Sha1Digest> digests_[2];
    HashPool* pool_ = nullptr;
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

std::vector<std::string> PackageReader::extract_all(const std::filesystem::path& out_dir,
                                                    const ProgressCallback& progress,
                                                    const ExtractOptions& options) const {
    const SecondCopies& copies = options.second_copies;
    const bool copying = !copies.folder.empty();
    const std::filesystem::path raw_dir = out_dir / files::path_from_utf8(copies.folder);

    // Everything that can fail on the package alone fails here, before anything is written.
    const auto all_destinations = destinations(*this, options.tree, copies.folder);
    std::vector<StfsFileEntry> entries;
    std::vector<std::string> names;  // below out_dir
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
    std::vector<std::uint64_t> sizes;
    sizes.reserve(entries.size());
    for (const auto& entry : entries) sizes.push_back(entry.file_size);
    if (options.tree) {
        std::vector<StfsFileEntry> placed = entries;
        for (std::size_t i = 0; i < placed.size(); ++i) placed[i].name = names[i];
        check_free_space(out_dir, placed, sizes, copies);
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
    for (std::size_t i = 0; i < entries.size(); ++i) {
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
    if (options.durable) sync_outputs(out_dir, written, copies);
    if (progress) progress(entries.size(), entries.size(), "done");
    return written;
}

}  // namespace stfs_extract
