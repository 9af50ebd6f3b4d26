// Every state a POSIX file system may leave after a power cut during a recorded run.
//
// The recorded calls are replayed over a model of the tree under one folder. A change reaches the
// disk for certain only through a flush: a file's data with fsync or fdatasync of that file, a
// folder's names (creations, renames, removals in it) with fsync of that folder, everything with
// sync or syncfs. A cut may come after any call; each change made since the flush that covers
// it is then lost or kept on its own, independently of the others, in that file or any other,
// and every change of names in a folder likewise; a write may also land in part (torn: its
// first half, or its whole length with zeros in its second half). A rename
// between two folders is one change, whole or not at all, which a flush of either folder puts
// on disk: the journal of every file system the launcher is tested on commits it in one step
// (one without a journal, like FAT, may keep only one half). Nothing flushed is ever lost.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "powercut/trace.h"

namespace powercut {

// What is at one path of a tree.
struct Entry {
    enum class Kind { file, folder, link };
    Kind kind = Kind::file;
    std::string bytes;  // a file's contents, a link's target
    bool operator==(const Entry&) const = default;
};

// A tree by path relative to its top ("a", "a/b"); the top itself is not in it.
using Tree = std::map<std::string, Entry>;

// What is on disk under `dir`, recursively (links below the top not followed); empty when there
// is no folder.
Tree snapshot(const std::filesystem::path& dir);

// Writes `tree` into the empty folder `dir`.
void materialize(const Tree& tree, const std::filesystem::path& dir);

// The part of `tree` under `folder` ("a/b"), with paths relative to it; empty when absent.
Tree subtree(const Tree& tree, const std::string& folder);

// The first difference between two trees, in words ("x: missing", "y: other bytes"); empty
// when they are equal.
std::string first_difference(const Tree& expected, const Tree& got);

// One state after a cut.
struct CrashState {
    std::size_t after = 0;          // how many of the recorded operations had happened
    bool returned = false;          // the cut came after the recorded run had returned
    std::vector<std::string> lost;  // the unflushed changes this state lost, or tore
    std::size_t kept = 0;           // how many unflushed changes it kept
    Tree tree;
};

// Bounds of the enumeration. Up to `exhaustive` unflushed changes, every combination of lost
// and kept; beyond, all kept, all lost, each change alone lost, each alone kept, and `sampled`
// combinations drawn with a fixed seed (half change by change, half file by file and folder by
// folder).
// With `torn`, each unflushed write is also torn on its own, both ways, with every other change
// kept and with every other change lost.
struct Bounds {
    std::size_t exhaustive = 10;
    std::size_t sampled = 48;
    bool torn = true;
};

// The write among the unflushed changes that lands only in part, and how.
struct Torn {
    std::size_t change = 0;
    bool zeros = false;  // its whole length, the second half zeros; else its first half only
};

struct ReplayResult {
    std::vector<std::string> operations;  // what each recorded operation did, in order
    std::size_t enumerated = 0;           // crash states made
    std::size_t checked = 0;              // distinct ones, handed to the check
    std::size_t most_unflushed = 0;       // the most changes unflushed at one moment
    std::optional<CrashState> violating;  // the first state the check refused
    std::string violation;                // what the check said of it
};

// Says what is wrong with a crash state, if anything; `returned` when the cut came after the run
// had returned (what it promised on returning must hold then).
using Check = std::function<std::optional<std::string>(const Tree&, bool returned)>;

// Replays `calls` over `initial`, the tree under `root` before they ran (all on disk), and hands
// every distinct crash state to `check`: after each operation, then once more those after the
// last with `returned`. Stops at the first state refused. Throws std::runtime_error on a call under
// `root` that the model cannot follow, so that nothing is left out unnoticed.
ReplayResult replay(const std::vector<Call>& calls, const std::filesystem::path& root,
                    const Tree& initial, const Check& check, const Bounds& bounds = {});

}  // namespace powercut
