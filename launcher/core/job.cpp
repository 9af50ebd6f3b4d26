#include "job.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "data_lock.h"
#include "files/files.h"
#include "files/thread_annotations.h"
#include "game.h"
#include "game_files.h"
#include "internal/job.h"
#include "package_source.h"
#include "sha256.h"
#include "stfs_extract/stfs_package.h"
#include "swap_calls.h"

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
//  2. Settle what an interrupted job left (settle_game_data): finish its swap, retire a stale
//     staging folder (STAGE, see staging_folder) and a stale retired one (OLD, retired_folder),
//     remove stale temporary files and the trees start-up set aside.
//  3. Ask the reader's free-space rule for a whole new tree beside the earlier one; extract into
//     STAGE, every file, STAGE/RAWFiles and STAGE flushed; check default.xex's digest and the
//     required files; take every written file's size and SHA-256.
//  4. Write STAGE/.extracted_ok listing them (a temporary file, flushed, renamed, STAGE
//     flushed). The folder holding STAGE needs no flush here: STAGE's name was flushed when it
//     was made, and the exchange is one change that the flush after it puts on disk.
//  5. A real game_data: rename STAGE to game_data where there is none; otherwise exchange the
//     two in one step (renameat2 RENAME_EXCHANGE), or where the system cannot, rename game_data
//     to OLD and STAGE to game_data (putting OLD back if the second rename fails). Flush
//     DATA_DIR. The extraction has succeeded.
//     A linked game_data (STAGE lies inside it): check that every new file can take its place
//     (no folder there; on Windows not in use); write the next record (flushed, renamed,
//     DATA_DIR flushed); remove game_data's marker, flush game_data; remove the earlier
//     record's files that the new one lacks (regular files directly inside game_data or its
//     RAWFiles, by plain names only); rename each new file from STAGE into game_data (RAWFiles
//     too); flush game_data/RAWFiles and game_data; rename STAGE's marker into game_data, flush
//     game_data. The extraction has succeeded.
//  6. Settle again, failures told to nobody: write the record (a real game_data: from the
//     names its marker lists, temporary file, flushed, renamed; a linked one: rename the next
//     record over it), flush DATA_DIR; retire the earlier tree (STAGE or OLD; a linked
//     game_data's STAGE): remove its marker and flush its folder before anything else of it
//     goes, then remove it, flush DATA_DIR.
// A crash or a failure from 5 on is settled at the next start or job (step 2): with no
// game_data, STAGE or OLD moves in when it passes the ready check (a retired tree has lost its
// marker), and what does not is removed; a real game_data's record is written again where it
// is not the names its marker lists; with a next record and STAGE's marker, the linked move
// runs again from its start (every step of it can run twice).
constexpr std::string_view STAGING_NAME = ".game_data.new";
constexpr std::string_view RETIRED_NAME = ".game_data.old";
constexpr std::string_view REMOVED_PREFIX = ".game_data.gone-";
constexpr std::string_view RECORD_NAME = ".extracted_files";
constexpr std::size_t RECORD_LIMIT = 16 << 20;
// Entries a leftover tree may hold for start-up to remove it on the spot: the game's tree is
// some dozens; beyond this it is renamed aside and removed where nobody waits.
constexpr std::size_t QUICK_REMOVAL = 256;

using Path = std::filesystem::path;

files::Mutex swap_calls_mutex;
SwapCalls swap_calls GUARDED_BY(swap_calls_mutex);

SwapCalls current_swap_calls() {
    files::MutexLock hold(swap_calls_mutex);
    return swap_calls;
}

std::error_code exchange_folders(const Path& a, const Path& b) {
    const auto exchange = current_swap_calls().exchange;
    return exchange ? exchange(a, b) : files::exchange_entries(a, b);
}

std::error_code rename_folder_entry(const Path& from, const Path& to) {
    const auto rename = current_swap_calls().rename;
    return rename ? rename(from, to) : files::rename_entry(from, to);
}

[[noreturn]] void fail(const std::error_code& ec, const Path& path) {
    throw JobError(files::describe(ec, path));
}

void sync_or_fail(const Path& folder) {
    if (const auto ec = files::sync_folder(folder)) fail(ec, folder);
}

void rename_or_fail(const Path& from, const Path& to) {
    if (const auto ec = rename_folder_entry(from, to)) fail(ec, to);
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

// A record's names; none when it is missing or unreadable. A line that is no file name as the
// reader accepts it (a separator, "..", a path of any kind) was written by no extraction: it is
// left out, never followed.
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
        if (stfs_extract::is_file_name(line)) names.push_back(std::move(line));
        line.clear();
    }
    return distinct(std::move(names));
}

std::string record_text(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : distinct(names)) text += name + "\n";
    return text;
}

// The names at the top of a tree that its marker lists; nothing for a marker that lists none.
std::optional<std::vector<std::string>> listed_names(const Path& marker) {
    const auto written = read_marker(marker);
    if (!written || written->empty()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& file : *written)
        if (file.name.find('/') == std::string::npos) names.push_back(file.name);
    return distinct(std::move(names));
}

// What the tree at `folder` holds on disk by its marker's list: the room it gives back once it
// goes (a legacy or missing marker: nothing known).
std::uint64_t listed_room(const Path& marker) {
    const auto written = read_marker(marker);
    if (!written) return 0;
    std::uint64_t room = 0;
    for (const auto& file : *written)
        room += (file.size + stfs_extract::BLOCK_SIZE - 1) / stfs_extract::BLOCK_SIZE *
                stfs_extract::BLOCK_SIZE;
    return room;
}

// The new tree is written whole beside the earlier one, which goes only once the new one is in
// place: both must fit at once.
void check_room(const Layout& layout, const stfs_extract::Room& room) {
    if (room.fits()) return;
    const std::uint64_t larger = std::max(room.needed, room.available);
    const bool earlier = files::exists_quietly(layout.GAME_DATA_DIR);
    throw JobError(
        "Not enough disk space to extract this package: it needs " +
        files::format_size(room.needed, larger) +
        (earlier ? " beside the game data extracted earlier, which stays until the new files "
                   "are complete and checked,"
                 : "") +
        " but only " + files::format_size(room.available, larger) +
        " is free. Free some space and try again" +
        (earlier && room.fits_without_earlier()
             ? ", or delete the game data extracted earlier and extract again (that "
               "extraction is then gone, even if this one fails)"
             : "") +
        ": " + files::path_to_utf8(layout.GAME_DATA_DIR));
}

std::string in_use_text(const Path& path) {
    return "Another program is using the game data (is the game still running?), so the game "
           "data extracted earlier stays as it was. Close it, then extract again: " +
           files::path_to_utf8(path);
}

std::size_t hashing_threads(std::size_t files) {
    return std::min<std::size_t>(
        {files, std::max<std::size_t>(1, std::thread::hardware_concurrency()), 4});
}

// The digests of the files the reader has finished, taken while it writes the next ones: read
// back only once all are written, they cost about as long again where hashing is slow (under a
// compatibility layer, several times the extraction). A file is queued only once it is closed;
// what is not hashed here (a failure, a file never queued) is hashed afterwards as before.
class EarlyDigests {
  public:
    explicit EarlyDigests(Path stage) : stage_(std::move(stage)) {
        // Only a help: with no thread to spare (memory short), everything is hashed afterwards,
        // and the extraction itself tells of the shortage.
        try {
            for (std::size_t t = 0; t < hashing_threads(SIZE_MAX); ++t)
                workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
        }
    }
    // Joined before anything removes the tree: an open file could not be removed on Windows.
    ~EarlyDigests() {
        {
            files::MutexLock hold(mutex_);
            stopping_ = true;
            queue_.clear();
        }
        changed_.notify_all();
        for (auto& t : workers_) t.join();
    }
    EarlyDigests(const EarlyDigests&) = delete;
    EarlyDigests& operator=(const EarlyDigests&) = delete;

    void add(const std::string& name) {
        if (workers_.empty()) return;
        {
            files::MutexLock hold(mutex_);
            queue_.push_back(name);
        }
        changed_.notify_one();
    }

    // What was queued, hashed, by name.
    std::map<std::string, std::string> finish() {
        files::MutexLock hold(mutex_);
        while (!queue_.empty() || busy_ > 0) hold.wait(changed_);
        return std::move(digests_);
    }

  private:
    void work() {
        for (;;) {
            std::string name;
            {
                files::MutexLock hold(mutex_);
                while (!stopping_ && queue_.empty()) hold.wait(changed_);
                if (stopping_) return;
                name = std::move(queue_.front());
                queue_.pop_front();
                ++busy_;
            }
            std::optional<std::string> digest;
            try {
                digest = _hash_file(stage_ / files::path_from_utf8(name));
            } catch (const std::exception&) {
            }
            {
                files::MutexLock hold(mutex_);
                --busy_;
                if (digest) digests_[name] = std::move(*digest);
            }
            changed_.notify_all();
        }
    }

    const Path stage_;
    files::Mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<std::string> queue_ GUARDED_BY(mutex_);
    std::size_t busy_ GUARDED_BY(mutex_) = 0;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::map<std::string, std::string> digests_ GUARDED_BY(mutex_);
    std::vector<std::thread> workers_;
};

// Every written file with its size and SHA-256: those in `known` as hashed there, the rest
// hashed on a few threads (the files are in the page cache: they were just written). A RAWFiles
// copy has its original's bytes.
std::vector<WrittenFile> written_files(const Path& stage, const std::vector<std::string>& names,
                                       const std::map<std::string, std::string>& known = {}) {
    std::vector<WrittenFile> top;
    std::vector<std::size_t> unknown;
    for (const auto& name : distinct(names)) {
        const auto found = known.find(name);
        if (found == known.end()) unknown.push_back(top.size());
        top.push_back({name, 0, found == known.end() ? std::string() : found->second});
    }
    std::vector<std::string> errors(top.size());  // each slot its own thread's
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto work = [&] {
        for (std::size_t u; !failed && (u = next++) < unknown.size();) {
            const std::size_t i = unknown[u];
            try {
                top[i].sha256 = _hash_file(stage / files::path_from_utf8(top[i].name));
            } catch (const std::exception& e) {
                errors[i] = e.what();
                failed = true;
            }
        }
    };
    const std::size_t threads = hashing_threads(unknown.size());
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    for (const auto& error : errors)
        if (!error.empty()) throw JobError(error);
    std::vector<WrittenFile> out;
    for (auto& file : top) {
        const auto path = stage / files::path_from_utf8(file.name);
        const auto size = files::regular_file_size(path);
        if (!size) fail(std::make_error_code(std::errc::no_such_file_or_directory), path);
        file.size = *size;
        out.push_back(file);
        if (!is_required_file(file.name)) continue;
        WrittenFile copy = file;
        copy.name = std::string(RAWFILES_DIR) + "/" + file.name;
        const auto copy_path = stage / RAWFILES_DIR / files::path_from_utf8(file.name);
        const auto copy_size = files::regular_file_size(copy_path);
        if (!copy_size) fail(std::make_error_code(std::errc::no_such_file_or_directory), copy_path);
        copy.size = *copy_size;
        out.push_back(std::move(copy));
    }
    return out;
}

// Step 5 over a real game_data folder, for the new tree at `stage`; gives where the earlier
// tree now is (empty: there was none). Failures before the new tree is in place remove it.
Path swap_in(const Layout& layout, const Path& stage) {
    const Path& game_data = layout.GAME_DATA_DIR;
    const auto refuse = [&](const std::error_code& ec, const Path& path) {
        files::remove_tree(stage);
        if (files::means_folder_in_use(ec)) throw JobError(in_use_text(path));
        fail(ec, path);
    };
    Path earlier;
    if (!entry_exists(game_data)) {
        if (const auto ec = rename_folder_entry(stage, game_data)) refuse(ec, game_data);
    } else if (const auto ec = exchange_folders(stage, game_data); !ec) {
        earlier = stage;
    } else if (ec != std::errc::operation_not_supported) {
        refuse(ec, game_data);
    } else {
        earlier = retired_folder(layout);
        if (const auto e = files::remove_tree(earlier)) refuse(e, earlier);
        if (const auto e = rename_folder_entry(game_data, earlier)) refuse(e, game_data);
        if (const auto e = rename_folder_entry(stage, game_data)) {
            // Where even this fails, the next start finds no game_data and moves the new tree in.
            if (!rename_folder_entry(earlier, game_data)) files::remove_tree(stage);
            if (files::means_folder_in_use(e)) throw JobError(in_use_text(game_data));
            fail(e, game_data);
        }
    }
    sync_or_fail(layout.DATA_DIR);
    return earlier;
}

// Step 5 over a linked game_data, from the removal of its marker on: what a crash interrupted
// runs again from here. Only regular files directly inside game_data or its RAWFiles are
// removed, by names that cannot lead out of them.
void finish_move_in(const Layout& layout, const Path& stage, const std::vector<std::string>& names,
                    const std::vector<std::string>& earlier_names) {
    const Path& game_data = layout.GAME_DATA_DIR;
    const Path raw = game_data / RAWFILES_DIR;
    const Path stage_raw = stage / RAWFILES_DIR;
    if (const auto ec = files::remove_entry(layout.EXTRACT_MARKER)) fail(ec, layout.EXTRACT_MARKER);
    sync_or_fail(game_data);
    for (const auto& name : earlier_names) {
        if (std::binary_search(names.begin(), names.end(), name)) continue;
        files::remove_file_in(game_data, name);
        if (is_required_file(name) && files::is_real_folder_quietly(raw))
            files::remove_file_in(raw, name);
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

// The number of entries in `tree` and its RAWFiles, counted up to `limit`.
std::size_t entries_up_to(const Path& tree, std::size_t limit) {
    std::error_code ec;
    std::size_t count = files::list_folder(tree, ec).size();
    if (count <= limit) count += files::list_folder(tree / RAWFILES_DIR, ec).size();
    return count;
}

// A free name beside the data folder's trees for one that goes later.
Path removed_name(const Layout& layout) {
    for (unsigned n = 1;; ++n) {
        const Path path = layout.DATA_DIR /
                          files::path_from_utf8(std::string(REMOVED_PREFIX) + std::to_string(n));
        if (!entry_exists(path)) return path;
    }
}

// Removes a tree that is no longer game_data: its marker first, flushed, so that no crash while
// the rest goes can leave it looking ready.
void retire(const Layout& layout, const Path& tree, Removal removal) {
    if (!entry_exists(tree)) return;
    if (files::is_real_folder_quietly(tree)) {
        const Path marker = marker_in(layout, tree);
        if (const auto ec = files::remove_entry(marker)) fail(ec, marker);
        sync_or_fail(tree);
        if (removal == Removal::large_later && entries_up_to(tree, QUICK_REMOVAL) > QUICK_REMOVAL &&
            !files::rename_entry(tree, removed_name(layout)))
            return;
    }
    if (const auto ec = files::remove_tree(tree)) fail(ec, tree);
}

// Removes the temporary file at `path`, where one stands.
void remove_temporary(const Path& path) {
    if (const auto ec = files::remove_entry(path)) fail(ec, path);
}

// What settling does with the lock held; throws JobError.
void settle_locked(const Layout& layout, Removal removal) {
    const Path& game_data = layout.GAME_DATA_DIR;
    const Path next = next_extraction_record(layout);
    const Path record = extraction_record(layout);
    const Path stage = staging_folder(layout);
    const Path plain_stage = layout.DATA_DIR / files::path_from_utf8(STAGING_NAME);
    const Path earlier = retired_folder(layout);
    bool changed = false;
    std::function<void()> rewrite_record = [] {};
    if (game_data_linked(layout)) {
        if (entry_exists(next)) {
            if (files::exists_quietly(marker_in(layout, stage))) {
                finish_move_in(layout, stage, read_record(next), read_record(record));
                rename_or_fail(next, record);
            } else if (files::exists_quietly(layout.EXTRACT_MARKER)) {
                rename_or_fail(next, record);  // moved in, all but the record
            } else {
                remove_temporary(next);  // written for a move that never began
            }
            changed = true;
        }
    } else {
        if (!entry_exists(game_data)) {
            // A crash between the two renames of a swap, or the player's own removal: only a
            // tree that passes the ready check takes the place.
            for (const auto& tree : {stage, earlier}) {
                if (!is_ready_tree(layout, tree)) continue;
                rename_or_fail(tree, game_data);
                changed = true;
                break;
            }
        }
        // The record follows the tree in place, which its marker lists: a failure while it was
        // written after the swap leaves the earlier one, never followed before this.
        rewrite_record = [&] {
            const auto in_place = listed_names(layout.EXTRACT_MARKER);
            if (!in_place || *in_place == read_record(record)) return;
            if (const auto ec = files::replace_file(record, record_text(*in_place),
                                                    files::Durability::contents))
                fail(ec, record);
        };
        if (entry_exists(next)) {
            remove_temporary(next);  // only a linked game_data has one
            changed = true;
        }
    }
    if (changed) sync_or_fail(layout.DATA_DIR);
    // game_data is whole now: what is left is tidied step by step, each failure said once all
    // have been tried.
    std::optional<JobError> failure;
    const auto attempt = [&](const std::function<void()>& step) {
        try {
            step();
        } catch (const JobError& e) {
            if (!failure) failure = e;
        }
    };
    attempt(rewrite_record);
    for (const auto& tree : {stage, plain_stage, earlier})
        if (entry_exists(tree)) attempt([&] { retire(layout, tree, removal); });
    for (const auto& temp :
         {files::temporary_path(layout.EXTRACT_MARKER), files::temporary_path(record),
          files::temporary_path(next), files::temporary_path(layout.CONFIG_PATH)}) {
        if (files::is_link_quietly(temp) || files::is_regular_quietly(temp))
            attempt([&] { remove_temporary(temp); });
    }
    attempt([&] { sync_or_fail(layout.DATA_DIR); });
    if (failure) throw *failure;
}

// Whether anything is left for settling: a few look-ups, no lock.
bool anything_left(const Layout& layout) {
    const Path next = next_extraction_record(layout);
    const Path record = extraction_record(layout);
    for (const auto& path :
         {staging_folder(layout), layout.DATA_DIR / files::path_from_utf8(STAGING_NAME),
          retired_folder(layout), next, files::temporary_path(layout.EXTRACT_MARKER),
          files::temporary_path(record), files::temporary_path(next),
          files::temporary_path(layout.CONFIG_PATH)})
        if (entry_exists(path)) return true;
    return false;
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

SwapCalls replace_swap_calls(SwapCalls calls) {
    files::MutexLock hold(swap_calls_mutex);
    return std::exchange(swap_calls, std::move(calls));
}

namespace {

std::string settle_problem_text(const std::string& reason) {
    return "The launcher could not tidy up after an extraction that was interrupted (" + reason +
           "). Close any program that uses the game data, then start the launcher again.";
}

}  // namespace

std::optional<std::string> settle_game_data(const Layout& layout, Removal removal) {
    if (!anything_left(layout)) return std::nullopt;
    DataLock lock;
    try {
        lock = DataLock::acquire(layout);
    } catch (const DataLockError& e) {
        if (e.busy()) return std::nullopt;  // another job holds the folder: it settles first
        return settle_problem_text(e.what());
    }
    try {
        settle_locked(layout, removal);
        return std::nullopt;
    } catch (const std::exception& e) {
        return settle_problem_text(e.what());
    }
}

void sweep_removed_trees(const Layout& layout) {
    std::error_code ec;
    for (const auto& name : files::list_folder(layout.DATA_DIR, ec)) {
        if (files::path_to_utf8(name).starts_with(REMOVED_PREFIX))
            files::remove_tree(layout.DATA_DIR / name);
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
        settle_locked(layout, Removal::now);
        sweep_removed_trees(layout);
        const bool linked = game_data_linked(layout);
        stage = staging_folder(layout);
        // Only this job writes the marker: a package entry of its name is never written, and
        // every file is on disk before the marker vouches for it.
        const stfs_extract::ExtractOptions options{
            .skipped_names = {files::path_to_utf8(layout.EXTRACT_MARKER.filename())},
            .durable = true,
            .second_copies = game_second_copies()};
        check_room(layout, package.room(stage, options, listed_room(layout.EXTRACT_MARKER)));
        EarlyDigests early(stage);
        // Files are written in order: once the next is begun (or all are), one is closed.
        std::optional<std::pair<std::size_t, std::string>> begun;
        const auto names = package.extract_all(
            stage,
            [&](std::size_t done, std::size_t total, const std::string& name) {
                if (!begun || done > begun->first) {
                    if (begun) early.add(begun->second);
                    begun.emplace(done, name);
                }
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
        const auto written = distinct(names);
        const auto text = marker_text(names.size(), found.file_name, digest,
                                      written_files(stage, names, early.finish()), LINE_BREAK);
        const auto marker = marker_in(layout, stage);
        if (auto ec = files::replace_file(marker, text, files::Durability::contents_and_name))
            fail(ec, marker);
        if (linked) {
            check_movable(layout, written);
            const auto next = next_extraction_record(layout);
            if (const auto ec = files::replace_file(next, record_text(written),
                                                    files::Durability::contents_and_name))
                fail(ec, next);
            stage.clear();  // from here on a failure leaves it for the next settling
            finish_move_in(layout, staging_folder(layout), written,
                           read_record(extraction_record(layout)));
        } else {
            swap_in(layout, std::exchange(stage, Path()));
        }
        // The new tree is in place: what is left to tidy is no failure of the extraction, and
        // what cannot be done now is done at the next start.
        try {
            settle_locked(layout, Removal::now);
        } catch (const std::exception&) {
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
