// What the Windows tests share: files in and out, waiting with a deadline, the stand-in game's
// report, the recorded message boxes, one extraction job.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "files/files.h"
#include "launcher/core/config.h"
#include "launcher/core/data_lock.h"
#include "launcher/core/game.h"
#include "launcher/core/game_files.h"
#include "launcher/core/internal/job.h"
#include "launcher/core/internal/provision.h"
#include "launcher/core/job.h"
#include "launcher/core/platform.h"
#include "launcher/core/provision.h"
#include "launcher/core/startup.h"
#include "stfs_extract/stfs_package.h"
#include "support/app_door.h"
#include "support/file_io.h"
#include "support/stfs_builder.h"
#include "support/temp_dir.h"

namespace windows_tests {

namespace fs = std::filesystem;
using namespace launcher;

inline std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline fs::path u8path(std::string_view s) {
    return files::path_from_utf8(s);
}

inline void write(const fs::path& p, std::string_view text) {
    ASSERT_EQ(test_support::write_file(p, text), std::error_code()) << files::path_to_utf8(p);
}

inline void write_package(const fs::path& p, const test_support::PackageRecipe& recipe) {
    const auto bytes = test_support::build_package(recipe);
    ASSERT_EQ(test_support::write_file(p, std::span<const std::uint8_t>(bytes)), std::error_code());
}

// Waits until `done` holds, for at most `seconds`; whether it held.
template <typename Done>
inline bool wait_for(Done done, int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A folder under `base` whose full path is longer than `length` characters.
inline fs::path long_folder(const fs::path& base, std::size_t length) {
    fs::path dir = base;
    for (int i = 0; files::path_to_utf8(dir).size() <= length; ++i)
        dir /= u8path("a folder name of forty characters é #" + std::to_string(i % 10));
    return dir;
}

// The stand-in game's report as key, value lines.
inline std::vector<std::pair<std::string, std::string>> report_of(const fs::path& p) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(read(p));
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

// What the stand-in game reported about its start: arguments, environment and folder, once the
// report is written; nothing when it was not written in time.
struct GameReport {
    std::vector<std::string> argv, env;
    std::string cwd;
};
inline std::optional<GameReport> wait_for_game_report(const fs::path& report) {
    if (!wait_for([&] { return read(report).find("command_line=") != std::string::npos; }))
        return std::nullopt;
    GameReport out;
    for (const auto& [key, value] : report_of(report)) {
        if (key.rfind("argv[", 0) == 0) out.argv.push_back(value);
        if (key == "env") out.env.push_back(value);
        if (key == "cwd") out.cwd = value;
    }
    return out;
}

// Each message box recorded by the tk_messageBox stand-in, as {title, message}.
inline std::vector<std::pair<std::string, std::string>> dialogs_of(tk::Interp& interp) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto all = interp.get_var("test_dialogs");
    const int n = std::stoi(interp.call({"llength", all}));
    for (int i = 0; i < n; ++i) {
        const auto args = interp.call({"lindex", all, std::to_string(i)});
        out.emplace_back(interp.call({"dict", "get", args, "-title"}),
                         interp.call({"dict", "get", args, "-message"}));
    }
    return out;
}

// A path as the stand-in game's report writes it: backslashes doubled.
inline std::string escaped(const fs::path& p) {
    std::string out;
    for (char c : files::path_to_utf8(p)) out += c == '\\' ? std::string(2, c) : std::string(1, c);
    return out;
}

struct RecordingSink : JobSink {
    std::vector<std::string> statuses, failures;
    void status(const std::string& text) override { statuses.push_back(text); }
    void progress(double) override {}
    void failure(const std::string& text) override { failures.push_back(text); }
};

// One extraction job over `package`, and what it reported.
inline RecordingSink run_job(const fs::path& package, const Layout& layout,
                             const std::string& digest) {
    RecordingSink sink;
    run_extraction_job(files::path_to_utf8(package), layout, digest, sink);
    return sink;
}

inline std::string sample_xex_digest(const fs::path& scratch) {
    const auto xex = test_support::sample_xex_bytes();
    EXPECT_EQ(test_support::write_file(scratch, std::span<const std::uint8_t>(xex)),
              std::error_code());
    return _hash_file(scratch);
}

}  // namespace windows_tests
