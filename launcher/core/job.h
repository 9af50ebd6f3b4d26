// The extraction job's steps, free of any window: open, extract, verify, mark.
#pragma once

#include <filesystem>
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

// Completes what a job that ended during its swap (a crash, a power cut) left, so that game_data
// is one whole tree again: the earlier one or the new one, each ready as the job left it. Does
// nothing while another job holds the data folder, or when nothing was left; never throws.
void settle_game_data(const Layout& layout);

// The marker's text: the count and package name, then the digest, each line ended by `line_break`.
std::string marker_text(std::size_t count, const std::string& package_file_name,
                        const std::string& digest, std::string_view line_break);

}  // namespace launcher
