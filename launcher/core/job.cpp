#include "job.h"

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "data_lock.h"
#include "files/files.h"
#include "game.h"
#include "game_files.h"
#include "internal/job.h"
#include "package_source.h"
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

std::string format_count(std::size_t done, std::size_t total, const std::string& name) {
    return "Extracting " + name + " (" + std::to_string(done) + "/" + std::to_string(total) +
           ")...";
}

// The job's file operations, in order. Until step 5 nothing of game_data's tree changes (a
// linked game_data only gets STAGE inside it), so a refusal, a failure or a crash leaves an
// earlier tree exactly as it was, ready.
//  1. Lock DATA_DIR/.extraction.lock; open the package and check its tables, listing and links.
//  2. Settle what an interrupted job left (settle_game_data); remove a stale staging folder
//     (STAGE, see staging_folder) and a stale retired one (OLD, retired_folder).
//  3. Check the free space for a whole new tree beside the earlier one; extract into STAGE, every
//     file, STAGE/RAWFiles and STAGE flushed; check default.xex's digest and the required files.
//  4. Write STAGE/.extracted_ok (a temporary file, flushed, renamed, STAGE flushed). The folder
//     holding STAGE needs no flush here: STAGE's name was flushed when it was made, and the
//     exchange is one change that the flush after it puts on disk.
//  5. A real game_data: rename STAGE to game_data where there is none; otherwise exchange the
//     two in one step (renameat2 RENAME_EXCHANGE), or where the system cannot, rename game_data
//     to OLD and STAGE to game_data (putting OLD back if the second rename fails). Flush
//     DATA_DIR. Write the record (temporary file, flushed, renamed), remove the earlier tree
//     (now at STAGE or OLD), flush DATA_DIR.
//     A linked game_data (STAGE lies inside it): check that every new file can take its place
//     (no folder there; on Windows not in use); write the next record (flushed, renamed,
//     DATA_DIR flushed); remove game_data's marker, flush game_data; remove the earlier record's
//     files that the new one lacks; rename each new file from STAGE into game_data (RAWFiles
//     too); flush game_data/RAWFiles and game_data; rename STAGE's marker into game_data, flush
//     game_data; rename the next record over the record, flush DATA_DIR; remove STAGE.
// A crash during 5 is settled at the next ready check: with no game_data, STAGE complete moves
// in, else OLD moves back; with a next record and STAGE's marker, the linked move runs again
// from its start (every step of it can run twice).
constexpr std::string_view STAGING_NAME = ".game_data.new";
constexpr std::string_view RETIRED_NAME = ".game_data.old";
constexpr std::string_view RECORD_NAME = ".extracted_files";
constexpr std::size_t RECORD_LIMIT = 16 << 20;

using Path = std::filesystem::path;

[[noreturn]] void fail(const std::error_code& ec, const Path& path) {
    throw JobError(files::describe(ec, path));
}

void sync_or_fail(const Path& folder) {
    if (const auto ec = files::sync_folder(folder)) fail(ec, folder);
}

void rename_or_fail(const Path& from, const Path& to) {
    if (const auto ec = files::rename_entry(from, to)) fail(ec, to);
}

// Anything at `path`, a dangling link included.
bool entry_exists(const Path& path) {
    return files::exists_quietly(path) || files::is_link_quietly(path);
}

bool game_data_linked(const Layout& layout) {
    return files::is_link_quietly(layout.GAME_DATA_DIR);
}

Path marker_in(const Layout& layout, const Path& tree) {
    return tree / layout.EXTRACT_MARKER.filename();
}

std::vector<std::string> distinct(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// A record's names; none when it is missing or unreadable.
std::vector<std::string> read_record(const Path& path) {
    std::vector<std::uint8_t> bytes;
    if (files::read_regular_file(path, RECORD_LIMIT, bytes)) return {};
    std::vector<std::string> names;
    std::string line;
    for (const auto byte : bytes) {
        if (byte != '\n') {
            line += static_cast<char>(byte);
            continue;
        }
        if (!line.empty()) names.push_back(std::move(line));
        line.clear();
    }
    return distinct(std::move(names));
}

std::string record_text(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : distinct(names)) text += name + "\n";
    return text;
}

// The new tree is written whole beside the earlier one, which goes only once the new one is in
// place: both must fit at once.
void check_room(const Layout& layout, const Path& where,
                const std::vector<stfs_extract::StfsFileEntry>& entries) {
    constexpr std::uint64_t UNIT = 4096;  // a block taken per file, at least
    const auto marker = files::path_to_utf8(layout.EXTRACT_MARKER.filename());
    std::uint64_t needed = 0;
    for (const auto& entry : entries) {
        if (entry.file_size == 0 || entry.name == marker) continue;
        const std::uint64_t taken = (std::uint64_t{entry.file_size} + UNIT - 1) / UNIT * UNIT;
        needed += is_required_file(entry.name) ? 2 * taken : taken;
    }
    if (needed == 0) return;
    std::uint64_t available = 0;
    if (const auto ec = files::free_space(where, available)) fail(ec, where);
    if (needed <= available) return;
    const std::uint64_t larger = std::max(needed, available);
    const bool earlier = files::exists_quietly(layout.GAME_DATA_DIR);
    throw JobError(
        "Not enough disk space to extract this package: it needs " +
        files::format_size(needed, larger) +
        (earlier ? " beside the game data extracted earlier, which stays until the new files "
                   "are complete and checked,"
                 : "") +
        " but only " + files::format_size(available, larger) +
        " is free. Free some space and try again" +
        (earlier ? ", or delete the game data extracted earlier and extract again (that "
                   "extraction is then gone, even if this one fails)"
                 : "") +
        ": " + files::path_to_utf8(layout.GAME_DATA_DIR));
}

std::string in_use_text(const Path& path) {
    return "Another program is using the game data (is the game still running?), so the game "
           "data extracted earlier stays as it was. Close it, then extract again: " +
           files::path_to_utf8(path);
}

// Step 5 over a real game_data folder, for the new tree at `stage` holding `names`. Failures
// before the new tree is in place remove it.
void swap_in(const Layout& layout, const Path& stage, const std::vector<std::string>& names) {
    const Path& game_data = layout.GAME_DATA_DIR;
    const auto refuse = [&](const std::error_code& ec, const Path& path) {
        files::remove_tree(stage);
        if (files::means_folder_in_use(ec)) throw JobError(in_use_text(path));
        fail(ec, path);
    };
    Path earlier;  // where the earlier tree ends up
    if (!entry_exists(game_data)) {
        if (const auto ec = files::rename_entry(stage, game_data)) refuse(ec, game_data);
    } else if (const auto ec = files::exchange_entries(stage, game_data); !ec) {
        earlier = stage;
    } else if (ec != std::errc::operation_not_supported) {
        refuse(ec, game_data);
    } else {
        earlier = retired_folder(layout);
        if (const auto e = files::remove_tree(earlier)) refuse(e, earlier);
        if (const auto e = files::rename_entry(game_data, earlier)) refuse(e, game_data);
        if (const auto e = files::rename_entry(stage, game_data)) {
            // Where even this fails, the next ready check finds no game_data and moves the new
            // tree in.
            if (!files::rename_entry(earlier, game_data)) files::remove_tree(stage);
            fail(e, game_data);
        }
    }
    sync_or_fail(layout.DATA_DIR);
    if (const auto ec = files::replace_file(extraction_record(layout), record_text(names),
                                            files::Durability::contents))
        fail(ec, extraction_record(layout));
    if (!earlier.empty()) {
        // The earlier tree stops vouching for itself before any of it goes: a cut during the
        // removal must not leave a marker beside half a tree.
        if (!files::remove_entry(earlier / layout.EXTRACT_MARKER.filename()))
            files::sync_folder(earlier);
        files::remove_tree(earlier);
    }
    sync_or_fail(layout.DATA_DIR);
}

// Step 5 over a linked game_data, from the removal of its marker on: what a crash interrupted
// runs again from here.
void finish_move_in(const Layout& layout, const Path& stage, const std::vector<std::string>& names,
                    const std::vector<std::string>& earlier_names) {
    const Path& game_data = layout.GAME_DATA_DIR;
    const Path raw = game_data / RAWFILES_DIR;
    const Path stage_raw = stage / RAWFILES_DIR;
    if (const auto ec = files::remove_entry(layout.EXTRACT_MARKER)) fail(ec, layout.EXTRACT_MARKER);
    sync_or_fail(game_data);
    for (const auto& name : earlier_names) {
        if (std::binary_search(names.begin(), names.end(), name)) continue;
        const auto file = files::path_from_utf8(name);
        files::remove_entry(game_data / file);
        if (is_required_file(name)) files::remove_entry(raw / file);
    }
    if (files::is_link_quietly(raw)) {
        if (const auto ec = files::remove_entry(raw)) fail(ec, raw);
    }
    if (const auto ec = files::create_folders(raw)) fail(ec, raw);
    for (const auto& name : names) {
        const auto file = files::path_from_utf8(name);
        if (entry_exists(stage / file)) rename_or_fail(stage / file, game_data / file);
        if (is_required_file(name) && entry_exists(stage_raw / file))
            rename_or_fail(stage_raw / file, raw / file);
    }
    sync_or_fail(raw);
    sync_or_fail(game_data);
    rename_or_fail(marker_in(layout, stage), layout.EXTRACT_MARKER);
    sync_or_fail(game_data);
    rename_or_fail(next_extraction_record(layout), extraction_record(layout));
    sync_or_fail(layout.DATA_DIR);
    files::remove_tree(stage);
}

// Fails, before anything changes, where a new file could not take its place in a linked
// game_data: a folder there, or on Windows a file in use.
void check_movable(const Layout& layout, const std::vector<std::string>& names) {
    const Path& game_data = layout.GAME_DATA_DIR;
    const Path raw = game_data / RAWFILES_DIR;
    if (entry_exists(raw) && !files::is_link_quietly(raw) && !files::is_real_folder_quietly(raw))
        fail(std::make_error_code(std::errc::not_a_directory), raw);
    for (const auto& name : names) {
        const auto file = files::path_from_utf8(name);
        std::vector<Path> targets = {game_data / file};
        if (is_required_file(name)) targets.push_back(raw / file);
        for (const auto& target : targets) {
            if (files::is_real_folder_quietly(target))
                fail(std::make_error_code(std::errc::is_a_directory), target);
            if (const auto ec = files::check_replaceable(target)) {
                if (files::means_in_use(ec)) throw JobError(in_use_text(target));
                fail(ec, target);
            }
        }
    }
}

// What the job does in the data folder with the lock held; throws JobError.
void settle_locked(const Layout& layout) {
    const Path& game_data = layout.GAME_DATA_DIR;
    if (game_data_linked(layout)) {
        const Path next = next_extraction_record(layout);
        if (!entry_exists(next)) return;
        const Path stage = staging_folder(layout);
        if (files::exists_quietly(marker_in(layout, stage))) {
            finish_move_in(layout, stage, read_record(next),
                           read_record(extraction_record(layout)));
        } else if (files::exists_quietly(layout.EXTRACT_MARKER)) {
            rename_or_fail(next, extraction_record(layout));  // moved in, all but the record
            sync_or_fail(layout.DATA_DIR);
        } else {
            files::remove_entry(next);  // written for a move that never began
        }
        return;
    }
    if (entry_exists(game_data)) return;  // one whole tree; leftovers go at the next extraction
    const Path stage = staging_folder(layout);
    const Path earlier = retired_folder(layout);
    if (is_ready_tree(layout, stage)) {
        rename_or_fail(stage, game_data);
    } else if (entry_exists(earlier)) {
        rename_or_fail(earlier, game_data);
    } else {
        return;
    }
    sync_or_fail(layout.DATA_DIR);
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

std::filesystem::path staging_folder(const Layout& layout) {
    const auto name = files::path_from_utf8(STAGING_NAME);
    return game_data_linked(layout) ? layout.GAME_DATA_DIR / name : layout.DATA_DIR / name;
}

std::filesystem::path retired_folder(const Layout& layout) {
    return layout.DATA_DIR / files::path_from_utf8(RETIRED_NAME);
}

std::filesystem::path extraction_record(const Layout& layout) {
    return layout.DATA_DIR / files::path_from_utf8(RECORD_NAME);
}

std::filesystem::path next_extraction_record(const Layout& layout) {
    auto path = extraction_record(layout);
    path += ".next";
    return path;
}

void settle_game_data(const Layout& layout) {
    // The common case costs a few look-ups and takes no lock.
    const bool left = game_data_linked(layout) ? entry_exists(next_extraction_record(layout))
                                               : !entry_exists(layout.GAME_DATA_DIR) &&
                                                     (entry_exists(staging_folder(layout)) ||
                                                      entry_exists(retired_folder(layout)));
    if (!left) return;
    try {
        const DataLock lock = DataLock::acquire(layout);
        settle_locked(layout);
    } catch (const std::exception&) {
        // Another job holds the folder (it settles first), or the folder cannot be changed now:
        // the game is not ready, and the next check tries again.
    }
}

void run_extraction_job(const std::string& package_path, const Layout& layout,
                        std::string_view expected_sha256, JobSink& sink) {
    DataLock lock;  // held from the first step to the job's end, the failure path included
    Path stage;     // this job's new tree, removed on failure until it begins to move in
    try {
        lock = DataLock::acquire(layout);  // another launcher extracting here: nothing is written
        sink.status("Reading package...");
        const auto path = files::path_from_utf8(package_path);
        // Opening checks the hash tables and the listing, and the links of every file are
        // followed here: a package refused now has not even a staging folder made for it. On
        // the console's storage, the game's package is found first.
        const GamePackage found = open_game_package(path, expected_sha256);
        const stfs_extract::StfsPackage& package = found.package;
        package.check_links();
        settle_locked(layout);
        const bool linked = game_data_linked(layout);
        for (const auto& stale :
             {staging_folder(layout), layout.DATA_DIR / files::path_from_utf8(STAGING_NAME),
              retired_folder(layout)}) {
            if (stale == retired_folder(layout) && !entry_exists(layout.GAME_DATA_DIR)) continue;
            if (const auto ec = files::remove_tree(stale)) fail(ec, stale);
        }
        check_room(layout, linked ? layout.GAME_DATA_DIR : layout.DATA_DIR, package.list_files());
        stage = staging_folder(layout);
        // Only this job writes the marker: a package entry of its name is never written, and
        // every file is on disk before the marker vouches for it.
        const stfs_extract::ExtractOptions options{
            .skipped_names = {files::path_to_utf8(layout.EXTRACT_MARKER.filename())},
            .durable = true,
            .second_copies = game_second_copies()};
        const auto names = package.extract_all(
            stage,
            [&](std::size_t done, std::size_t total, const std::string& name) {
                sink.status(format_count(done, total, name));
                sink.progress(total > 0
                                  ? static_cast<double>(done) / static_cast<double>(total) * 100.0
                                  : 0.0);
            },
            options);
        sink.status("Verifying game version...");
        const auto xex = stage / XEX_NAME;
        if (std::find(names.begin(), names.end(), XEX_NAME) == names.end() ||
            !files::is_regular_quietly(xex))
            throw JobError(NOT_FOUND_TEXT);
        const std::string digest = _hash_file(xex);
        if (digest != expected_sha256) throw JobError(mismatch_text(digest, expected_sha256));
        // A marker over an incomplete game would be removed by the next refresh, unexplained.
        if (const auto missing = missing_required(names); !missing.empty())
            throw JobError(missing_text(missing));
        const auto text = marker_text(names.size(), found.file_name, digest, LINE_BREAK);
        const auto marker = marker_in(layout, stage);
        if (auto ec = files::replace_file(marker, text, files::Durability::contents_and_name))
            fail(ec, marker);
        if (linked) {
            const auto written = distinct(names);
            check_movable(layout, written);
            const auto next = next_extraction_record(layout);
            if (const auto ec = files::replace_file(next, record_text(written),
                                                    files::Durability::contents_and_name))
                fail(ec, next);
            stage.clear();  // from here on a failure leaves it for the next ready check
            finish_move_in(layout, staging_folder(layout), written,
                           read_record(extraction_record(layout)));
        } else {
            const Path new_tree = std::exchange(stage, Path());
            swap_in(layout, new_tree, names);
        }
        sink.status("Extracted " + std::to_string(names.size()) + " files successfully.");
    } catch (const std::bad_alloc&) {
        if (!stage.empty()) files::remove_tree(stage);
        sink.status(std::string("Extraction failed: ") + OUT_OF_MEMORY_TEXT);
        sink.failure(OUT_OF_MEMORY_TEXT);
    } catch (const std::exception& e) {
        if (!stage.empty()) files::remove_tree(stage);
        sink.status(std::string("Extraction failed: ") + e.what());
        sink.failure(e.what());
    }
}

}  // namespace launcher
