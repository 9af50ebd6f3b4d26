// The extraction job's steps, free of any window: open, extract, verify, mark.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "layout.h"

namespace launcher {

// Where the job reports. Called on the job's own thread, in order.
class JobSink {
  public:
    virtual ~JobSink() = default;
    virtual void status(const std::string& text) = 0;
    virtual void progress(double pct) = 0;
    // The job failed with this player-facing text (after the matching status).
    virtual void failure(const std::string& text) = 0;
};

// Runs the whole job for the package at `package_path` (UTF-8) into layout.GAME_DATA_DIR,
// checking default.xex against `expected_sha256`. Never throws: failures go to the sink. The new
// tree is built in staging_folder() and takes game_data's place only once every check has
// passed: a refused or failed job leaves game_data exactly as it was.
void run_extraction_job(const std::string& package_path, const Layout& layout,
                        std::string_view expected_sha256, JobSink& sink);

// Where a job builds the new tree: beside game_data in the data folder, or, where game_data is a
// link, inside the folder it leads to (so that the tree moves in by renames on one file system).
std::filesystem::path staging_folder(const Layout& layout);

// Where the earlier tree waits for a moment during a swap that the file system cannot make in
// one step (Windows; Linux file systems without an atomic exchange).
std::filesystem::path retired_folder(const Layout& layout);

// The names the last extraction wrote into game_data, one a line (their RAWFiles copies go
// without saying), in the data folder; and the next extraction's while it moves into a linked
// game_data. What a linked game_data holds beyond them is the player's and stays.
std::filesystem::path extraction_record(const Layout& layout);
std::filesystem::path next_extraction_record(const Layout& layout);

// What settling may leave for later: a large leftover tree is only renamed aside at start-up
// (sweep_removed_trees removes it where nobody waits), but at once in a job.
enum class Removal { now, large_later };

// Settles what an interrupted job left, at the named moments (start-up, and a job before and
// after its swap), under the data folder's lock: finishes an interrupted swap so that game_data
// is one whole tree, the earlier or the new one, moving a tree in only when it passes the ready
// check; adopts the next record where its tree is in place; and removes the leftovers
// (.game_data.new, .game_data.old, the temporary files of the marker, the records and the
// settings), each leftover tree losing its marker first. Takes no lock and creates nothing
// where nothing is left. Gives what it could not do, as a sentence for the player; nothing when
// all is done or when another job holds the folder (that job settles first).
std::optional<std::string> settle_game_data(const Layout& layout,
                                            Removal removal = Removal::large_later);

// Removes the trees that settling renamed aside for later; never throws, and needs no lock (no
// job uses them).
void sweep_removed_trees(const Layout& layout);

}  // namespace launcher
