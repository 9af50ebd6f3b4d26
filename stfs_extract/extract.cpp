#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <vector>

#include "files/files.h"
#include "stfs_extract/file_names.h"
#include "stfs_extract/required_files.h"
#include "stfs_extract/stfs_package.h"

namespace stfs_extract {
namespace {

// Bytes read from the package at a time: the one buffer extraction holds.
constexpr std::size_t COPY_CHUNK = 1 << 20;
// Space is taken in whole blocks; small files cost a block each on common file systems.
constexpr std::uint64_t ALLOCATION_UNIT = 4096;

[[noreturn]] void fail(const std::error_code& ec, const std::filesystem::path& path) {
    throw StfsError(files::describe(ec, path));
}

std::error_code last_errno() {
    // errno can be 0 after a short write on some systems; never report success by accident.
    return {errno ? errno : EIO, std::generic_category()};
}

std::uint64_t allocated(std::uint64_t bytes) {
    return (bytes + ALLOCATION_UNIT - 1) / ALLOCATION_UNIT * ALLOCATION_UNIT;
}

// "1.5 GiB", "20.0 MiB", "512 bytes": the unit of the larger of two figures, so both compare.
std::string format_size(std::uint64_t bytes, std::uint64_t larger) {
    static constexpr const char* UNITS[] = {"KiB", "MiB", "GiB", "TiB"};
    if (larger < 1024) return std::to_string(bytes) + " bytes";
    double scaled = static_cast<double>(bytes) / 1024;
    double scaled_larger = static_cast<double>(larger) / 1024;
    std::size_t unit = 0;
    while (scaled_larger >= 1024 && unit + 1 < std::size(UNITS)) {
        scaled /= 1024;
        scaled_larger /= 1024;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %s", scaled, UNITS[unit]);
    return text;
}

// The nearest folder at or above `path` that exists: where the output's file system is asked.
std::filesystem::path existing_ancestor(std::filesystem::path path) {
    std::error_code ec;
    while (!files::exists_quietly(path) && path.has_relative_path()) path = path.parent_path();
    return path.empty() ? std::filesystem::path(".") : path;
}

// Space a regular file at `path` gives back when it is replaced; a link or a file with other
// names gives back nothing.
std::uint64_t reclaimable(const std::filesystem::path& path) {
    std::error_code ec;
    const auto at = files::system_path(path);
    const auto status = std::filesystem::symlink_status(at, ec);
    if (ec || !std::filesystem::is_regular_file(status)) return 0;
    if (std::filesystem::hard_link_count(at, ec) != 1 || ec) return 0;
    const auto size = std::filesystem::file_size(at, ec);
    return ec ? 0 : allocated(size);
}

bool is_real_folder(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(
        std::filesystem::symlink_status(files::system_path(path), ec));
}

void create_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(files::system_path(folder), ec);
    if (ec) fail(ec, folder);
}

// "RAWFiles" must be a folder of our own: a link there would send the copies elsewhere.
void create_own_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(files::system_path(folder), ec);
    if (std::filesystem::is_symlink(status)) {
        std::filesystem::remove(files::system_path(folder), ec);
        if (ec) fail(ec, folder);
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
    if (std::fclose(f) != 0) fail(last_errno(), path);
    if (failed_before) fail(std::make_error_code(std::errc::io_error), path);
}

struct Output {
    std::FILE* file;
    const std::filesystem::path* path;
};

// Fails unless the files that `entries` will write (their `sizes` stored bytes, twice for a
// required file) fit in the free space of the output's file system. Files they replace give
// their space back as they go, so what must be free is the highest point that the running
// total of bytes written minus bytes given back reaches.
void check_free_space(const std::filesystem::path& out_dir,
                      const std::vector<StfsFileEntry>& entries,
                      const std::vector<std::uint64_t>& sizes) {
    const std::filesystem::path raw_dir = out_dir / RAWFILES_DIR;
    // A link where RAWFiles goes is replaced by an empty folder: what it leads to is not ours.
    const bool raw_is_ours = is_real_folder(raw_dir);
    std::map<std::filesystem::path, std::uint64_t> on_disk;  // what each destination holds
    const auto replace = [&](const std::filesystem::path& path, bool ours, std::uint64_t size) {
        auto [at, inserted] = on_disk.try_emplace(path, 0);
        if (inserted && ours) at->second = reclaimable(path);
        const std::int64_t change =
            static_cast<std::int64_t>(allocated(size)) - static_cast<std::int64_t>(at->second);
        at->second = allocated(size);
        return change;
    };
    std::int64_t running = 0, highest = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto name = files::path_from_utf8(entries[i].name);
        running += replace(out_dir / name, true, sizes[i]);
        highest = std::max(highest, running);
        if (is_required_file(entries[i].name)) {
            running += replace(raw_dir / name, raw_is_ours, sizes[i]);
            highest = std::max(highest, running);
        }
    }
    if (highest == 0) return;
    const auto needed = static_cast<std::uint64_t>(highest);
    const std::filesystem::path asked = existing_ancestor(out_dir);
    std::error_code ec;
    const auto space = std::filesystem::space(asked, ec);
    if (ec) fail(ec, asked);
    if (needed <= space.available) return;
    const std::uint64_t larger = std::max<std::uint64_t>(needed, space.available);
    throw StfsError("Not enough disk space to extract this package: it needs " +
                    format_size(needed, larger) + " but only " +
                    format_size(space.available, larger) +
                    " is free. Free some space and try again: " + files::path_to_utf8(out_dir));
}

// Everything about the listing that can fail does so here, before anything is written.
void check_before_writing(const std::filesystem::path& out_dir,
                          const std::vector<StfsFileEntry>& entries,
                          const std::vector<std::uint64_t>& sizes) {
    if (const auto refusal = unstorable_name(entries)) throw StfsError(*refusal);
    check_free_space(out_dir, entries, sizes);
}

// Flushes every written file, then the folders that name them.
void sync_outputs(const std::filesystem::path& out_dir, const std::vector<std::string>& names) {
    const std::filesystem::path raw_dir = out_dir / RAWFILES_DIR;
    // One pass over the whole file system first: each file's own flush then finds nothing left
    // to write, where on its own it would commit the journal once per file.
    files::sync_file_system(out_dir);
    std::vector<std::string> distinct = names;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (const auto& name : distinct) {
        const auto path = out_dir / files::path_from_utf8(name);
        if (const auto ec = files::sync_path(path)) fail(ec, path);
        if (!is_required_file(name)) continue;
        const auto raw_path = raw_dir / files::path_from_utf8(name);
        if (const auto ec = files::sync_path(raw_path)) fail(ec, raw_path);
    }
    for (const auto& folder : {raw_dir, out_dir}) {
        if (const auto ec = files::sync_folder(folder)) fail(ec, folder);
    }
}

}  // namespace

namespace {

// Copies one package at a time into output files, by sharing storage where the file system
// allows and through one buffer otherwise.
class Copier {
  public:
    // `largest`: the most bytes one file will take, so that small packages take a small buffer.
    Copier(const StfsPackage& package, const files::ReadOnlyFile* source, std::uint64_t largest)
        : package_(package),
          source_(source),
          cloning_(source != nullptr),
          buffer_size_(static_cast<std::size_t>(std::min<std::uint64_t>(largest, COPY_CHUNK))) {}

    // Bytes [from, end) of the file whose bytes lie at `spans`, written at `from` into each output.
    void copy(const std::vector<StfsPackage::Span>& spans, std::uint64_t from,
              const std::vector<Output>& outputs) {
        if (buffer_.empty()) buffer_.resize(std::max<std::size_t>(buffer_size_, 1));
        for (const Output& out : outputs) {
            if (const auto ec = files::seek_to(out.file, from)) fail(ec, *out.path);
        }
        std::uint64_t position = 0;  // in the file
        std::size_t filled = 0;
        for (const auto& span : spans) {
            std::uint64_t skip = from > position ? std::min(from - position, span.length) : 0;
            while (skip < span.length) {
                const auto take = static_cast<std::size_t>(
                    std::min<std::uint64_t>(span.length - skip, buffer_.size() - filled));
                const std::size_t got =
                    package_._read_at(span.offset + skip, std::span(buffer_).subspan(filled, take));
                filled += got;
                skip += got;
                if (filled == buffer_.size()) _flush(filled, outputs);
                // The package ended early (it shrank since it was opened).
                if (got < take) return _flush(filled, outputs);
            }
            position += span.length;
        }
        _flush(filled, outputs);
    }

    // Shares the storage of the longest prefix it can; returns its length (0 when refused).
    std::uint64_t clone(const std::vector<StfsPackage::Span>& spans, std::FILE* out) {
        std::uint64_t done = 0;
        if (!cloning_) return 0;
        for (const auto& span : spans) {
            const std::uint64_t whole = span.length / ALLOCATION_UNIT * ALLOCATION_UNIT;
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
    void _flush(std::size_t& filled, const std::vector<Output>& outputs) {
        for (const Output& out : outputs) {
            if (filled > 0 && std::fwrite(buffer_.data(), 1, filled, out.file) != filled)
                fail(last_errno(), *out.path);
        }
        filled = 0;
    }

    const StfsPackage& package_;
    const files::ReadOnlyFile* source_;
    bool cloning_;
    std::size_t buffer_size_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace

std::vector<std::string> StfsPackage::extract_all(const std::filesystem::path& out_dir,
                                                  const ProgressCallback& progress,
                                                  const ExtractOptions& options) const {
    const std::filesystem::path raw_dir = out_dir / RAWFILES_DIR;

    // Everything that can fail on the package alone fails here, before anything is written.
    std::vector<StfsFileEntry> entries = list_files();
    // Size-0 entries are folder placeholders.
    std::erase_if(entries, [&](const StfsFileEntry& entry) {
        return entry.file_size == 0 ||
               std::any_of(options.skipped_names.begin(), options.skipped_names.end(),
                           [&](const std::string& skipped) {
                               return ascii_folded(entry.name) == ascii_folded(skipped);
                           });
    });
    std::vector<std::uint64_t> sizes;
    sizes.reserve(entries.size());
    for (const auto& entry : entries)
        sizes.push_back(_stored_size(entry.start_block, entry.file_size));
    check_before_writing(out_dir, entries, sizes);

    create_folder(out_dir);
    create_own_folder(raw_dir);

    Copier copier(*this, file_.is_open() ? &file_ : nullptr,
                  sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end()));
    std::vector<std::string> written;
    written.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const StfsFileEntry& entry = entries[i];
        if (progress) progress(i, entries.size(), entry.name);
        const auto spans = _file_spans(entry.start_block, entry.file_size);
        const std::filesystem::path name = files::path_from_utf8(entry.name);
        const std::filesystem::path path = out_dir / name;
        const std::filesystem::path raw_path = raw_dir / name;
        const bool required = is_required_file(entry.name);

        files::UniqueFile out = open_output(path);
        const std::uint64_t cloned = copier.clone(spans, out.get());
        files::UniqueFile raw;
        if (required && !copier.cloning()) {
            raw = open_output(raw_path);
            if (cloned == 0) {
                // Both copies from the same reads.
                copier.copy(spans, 0, {{out.get(), &path}, {raw.get(), &raw_path}});
            } else {
                copier.copy(spans, cloned, {{out.get(), &path}});
                copier.copy(spans, 0, {{raw.get(), &raw_path}});
            }
        } else {
            copier.copy(spans, cloned, {{out.get(), &path}});
        }
        if (options.durable) {
            if (const auto ec = files::start_writeback(out.get())) fail(ec, path);
        }
        close_output(std::move(out), path);
        written.push_back(entry.name);
        if (required) {
            if (!raw) {
                raw = open_output(raw_path);
                if (!copier.cloning() || !files::clone_file(path, raw.get()))
                    copier.copy(spans, 0, {{raw.get(), &raw_path}});
            }
            if (options.durable) {
                if (const auto ec = files::start_writeback(raw.get())) fail(ec, raw_path);
            }
            close_output(std::move(raw), raw_path);
        }
    }
    if (options.durable) sync_outputs(out_dir, written);
    if (progress) progress(entries.size(), entries.size(), "done");
    return written;
}

}  // namespace stfs_extract
