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
// checking default.xex against `expected_sha256`. Never throws: failures go to the sink.
void run_extraction_job(const std::string& package_path, const Layout& layout,
                        std::string_view expected_sha256, JobSink& sink);

// SHA-256 of a file as 64 lower-case hex characters, read in 1 MiB chunks. Throws
// std::runtime_error with "<description>: <path>".
std::string _hash_file(const std::filesystem::path& path);

// The marker's text: the count and package name, then the digest, each line ended by `line_break`.
std::string marker_text(std::size_t count, const std::string& package_file_name,
                        const std::string& digest, std::string_view line_break);

}  // namespace launcher
