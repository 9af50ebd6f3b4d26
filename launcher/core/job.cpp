#include "job.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "data_lock.h"
#include "files/files.h"
#include "game_files.h"
#include "sha256.h"
#include "stfs_extract/stfs_package.h"

namespace launcher {
namespace {

constexpr std::size_t HASH_CHUNK = 1 << 20;

class JobError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

const char* const NOT_FOUND_TEXT =
    "default.xex wasn't found in the extracted package - is this really a Quarn-Oskel XBLA "
    "package?";

std::string mismatch_text(std::string_view got, std::string_view expected) {
    return "This package's default.xex doesn't match the exact XBLA version this launcher was "
           "built and tested against (got " +
           std::string(got.substr(0, 12)) + "..., expected " + std::string(expected.substr(0, 12)) +
           "...). It may be a different region/revision or a corrupted file - the game likely "
           "wouldn't run correctly, so nothing was kept.";
}

std::string format_count(std::size_t done, std::size_t total, const std::string& name) {
    return "Extracting " + name + " (" + std::to_string(done) + "/" + std::to_string(total) +
           ")...";
}

void remove_quietly(const std::filesystem::path& p) {
    files::remove_entry(p);
}

// Removes the game data after a wrong revision. A real game_data folder goes whole. One that is a
// link (data moved to another disk) may lead to a folder shared with other things of the
// player's: there only what this job wrote goes (the listing's files, their RAWFiles copies, the
// marker), and the link stays.
void remove_game_data_quietly(const Layout& layout, const std::vector<std::string>& names) {
    const auto& dir = layout.GAME_DATA_DIR;
    if (!files::is_link_quietly(dir)) {
        files::remove_tree(dir);
        return;
    }
    const auto raw_dir = dir / "RAWFiles";
    for (const auto& name : names) {
        const auto path = files::path_from_utf8(name);
        remove_quietly(dir / path);
        if (is_required_file(name)) remove_quietly(raw_dir / path);
    }
    remove_quietly(raw_dir);  // only when nothing else is left in it
    remove_quietly(layout.EXTRACT_MARKER);
}

// Removes an earlier extraction's marker before any game file changes, and flushes game_data so
// that a power cut cannot bring it back over half-new files.
void remove_old_marker(const Layout& layout) {
    bool removed = false;
    if (const auto ec = files::remove_entry(layout.EXTRACT_MARKER, &removed))
        throw JobError(files::describe(ec, layout.EXTRACT_MARKER));
    if (!removed) return;
    if (const auto error = files::sync_folder(layout.GAME_DATA_DIR))
        throw JobError(files::describe(error, layout.GAME_DATA_DIR));
}

// The required files that extraction did not write, in their usual order.
std::vector<std::string> missing_required(const std::vector<std::string>& names) {
    std::vector<std::string> missing;
    for (const auto required : RAWFILES_NAMES) {
        if (std::find(names.begin(), names.end(), required) == names.end())
            missing.emplace_back(required);
    }
    return missing;
}

std::string missing_text(const std::vector<std::string>& missing) {
    std::string list;
    for (const auto& name : missing) list += (list.empty() ? "" : ", ") + name;
    return "This package lacks files the game needs (" + list +
           "), so it is not the complete game. Copy the whole package from the console again, "
           "then extract it once more.";
}

const char* const OUT_OF_MEMORY_TEXT =
    "There is not enough free memory to extract this package. Close other programs and try "
    "again.";

}  // namespace

std::string _hash_file(const std::filesystem::path& path) {
    const files::UniqueFile f = files::open_file(path, "rb");
    if (!f) throw std::runtime_error(files::describe({errno, std::generic_category()}, path));
    Sha256 sha;
    std::vector<unsigned char> chunk(HASH_CHUNK);
    for (;;) {
        const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), f.get());
        sha.update(chunk.data(), n);
        if (n < chunk.size()) {
            if (std::ferror(f.get())) {
                const int err = errno ? errno : EIO;
                throw std::runtime_error(files::describe({err, std::generic_category()}, path));
            }
            break;
        }
    }
    return sha.hex_digest();
}

std::string marker_text(std::size_t count, const std::string& package_file_name,
                        const std::string& digest, std::string_view line_break) {
    std::string out = std::to_string(count) + " files extracted from " + package_file_name;
    out += line_break;
    out += "default.xex sha256: " + digest;
    out += line_break;
    return out;
}

void run_extraction_job(const std::string& package_path, const Layout& layout,
                        std::string_view expected_sha256, JobSink& sink) {
    DataLock lock;  // held from the first step to the job's end, the failure path included
    bool opened = false;
    try {
        lock = DataLock::acquire(layout);  // another launcher extracting here: nothing is written
        sink.status("Reading package...");
        const auto path = files::path_from_utf8(package_path);
        // Opening checks the hash tables and the listing, and the links of every file are
        // followed here: a package refused now leaves an earlier extraction and its marker.
        const stfs_extract::StfsPackage package(path);
        package.check_links();
        opened = true;
        // From here on game files change: an old marker must not vouch for them.
        remove_old_marker(layout);
        // Only this job writes the marker: a package entry of its name is never written, and
        // every file is on disk before the marker vouches for it.
        const stfs_extract::ExtractOptions options{
            .skipped_names = {files::path_to_utf8(layout.EXTRACT_MARKER.filename())},
            .durable = true,
            .second_copies = game_second_copies()};
        const auto names = package.extract_all(
            layout.GAME_DATA_DIR,
            [&](std::size_t done, std::size_t total, const std::string& name) {
                sink.status(format_count(done, total, name));
                sink.progress(total > 0
                                  ? static_cast<double>(done) / static_cast<double>(total) * 100.0
                                  : 0.0);
            },
            options);
        sink.status("Verifying game version...");
        const auto xex = layout.GAME_DATA_DIR / XEX_NAME;
        // The digest must be of the default.xex this package wrote, not an older one.
        if (std::find(names.begin(), names.end(), XEX_NAME) == names.end() ||
            !files::is_regular_quietly(xex))
            throw JobError(NOT_FOUND_TEXT);
        const std::string digest = _hash_file(xex);
        if (digest != expected_sha256) {
            remove_game_data_quietly(layout, names);
            throw JobError(mismatch_text(digest, expected_sha256));
        }
        // A marker over an incomplete game would be removed by the next refresh, unexplained.
        if (const auto missing = missing_required(names); !missing.empty())
            throw JobError(missing_text(missing));
        const auto file_name = files::path_to_utf8(path.filename());
        const auto text = marker_text(names.size(), file_name, digest, IS_WINDOWS ? "\r\n" : "\n");
        if (auto ec = files::replace_file(layout.EXTRACT_MARKER, text,
                                          files::Durability::contents_and_name))
            throw JobError(files::describe(ec, layout.EXTRACT_MARKER));
        sink.status("Extracted " + std::to_string(names.size()) + " files successfully.");
    } catch (const std::bad_alloc&) {
        if (opened) remove_quietly(layout.EXTRACT_MARKER);
        sink.status(std::string("Extraction failed: ") + OUT_OF_MEMORY_TEXT);
        sink.failure(OUT_OF_MEMORY_TEXT);
    } catch (const std::exception& e) {
        if (opened) remove_quietly(layout.EXTRACT_MARKER);
        sink.status(std::string("Extraction failed: ") + e.what());
        sink.failure(e.what());
    }
}

}  // namespace launcher
