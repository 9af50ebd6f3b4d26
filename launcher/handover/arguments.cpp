/*
 * Carries a WindowStart to the window process as command-line arguments. window_arguments writes
 * each fact present as a flag followed by its values. parse_window_arguments reads them back and
 * rejects the whole list on any of these: a name FLAGS does not list, a flag without enough
 * values, a repeated flag, or no --xex-sha256.
 */
#include <algorithm>
#include <utility>

#include "files/files.h"
#include "launcher/handover/handover.h"

namespace launcher {
namespace {

using Kind = PayloadOutcome::Kind;

// Each flag once, with its number of values. A payload outcome and a failed start are one flag
// each, so two of them never arrive together.
struct Flag {
    const char* name;
    std::size_t values;
};
// The count says how many of the following arguments belong to the flag. A failed start carries
// two of them, the dialog's title and its message.
constexpr Flag FLAGS[] = {
    {"--xex-sha256", 1},     {"--setup-warning", 1}, {"--game-running", 1},
    {"--auto-play", 0},      {"--ready", 0},         {"--exe", 1},
    {"--shift", 0},          {"--failed-start", 2},  {"--failed-start-window-gone", 2},
    {"--settle-problem", 1},
};

}  // namespace

std::vector<std::string> window_arguments(const WindowStart& start) {
    const StartFacts& facts = start.facts;
    std::vector<std::string> args = {"--xex-sha256", start.tested_xex_sha256};
    // Only a payload that is not current is written. The flag's name carries the kind, so only the
    // message follows it.
    if (facts.payload.kind != Kind::current)
        args.insert(args.end(),
                    {facts.payload.kind == Kind::failed ? "--setup-warning" : "--game-running",
                     facts.payload.message});
    if (facts.auto_play) args.push_back("--auto-play");
    if (facts.ready) args.push_back("--ready");
    if (facts.exe) args.insert(args.end(), {"--exe", files::path_to_utf8(*facts.exe)});
    if (start.shift_held) args.push_back("--shift");
    if (const auto& failed = facts.failed_start)
        args.insert(args.end(),
                    {failed->window_gone ? "--failed-start-window-gone" : "--failed-start",
                     failed->dialog.title, failed->dialog.message});
    if (facts.settle_problem) args.insert(args.end(), {"--settle-problem", *facts.settle_problem});
    return args;
}

std::optional<WindowStart> parse_window_arguments(std::span<const std::string> args) {
    WindowStart start;
    StartFacts& facts = start.facts;
    std::vector<std::string> seen;
    bool payload = false, failed = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        const Flag* flag = nullptr;
        for (const auto& f : FLAGS)
            if (name == f.name) flag = &f;
        // A flag with too few arguments left fails the parse. For example, with "--exe" last, 0
        // arguments remain for its 1 value.
        if (!flag || args.size() - i - 1 < flag->values) return std::nullopt;
        // The list of seen names catches a flag given twice. Each payload flag and each
        // failed-start flag is a separate name, so the payload and failed checks below catch two
        // flags from the same pair.
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) return std::nullopt;
        seen.push_back(name);
        const auto value = [&](std::size_t k) { return args[i + 1 + k]; };
        if (name == "--xex-sha256") {
            start.tested_xex_sha256 = value(0);
        } else if (name == "--setup-warning" || name == "--game-running") {
            if (std::exchange(payload, true)) return std::nullopt;
            facts.payload = {name == "--setup-warning" ? Kind::failed : Kind::game_running,
                             value(0)};
        } else if (name == "--auto-play") {
            facts.auto_play = true;
        } else if (name == "--ready") {
            facts.ready = true;
        } else if (name == "--exe") {
            facts.exe = files::path_from_utf8(value(0));
        } else if (name == "--shift") {
            start.shift_held = true;
        } else if (name == "--settle-problem") {
            facts.settle_problem = value(0);
        } else {
            if (std::exchange(failed, true)) return std::nullopt;
            facts.failed_start =
                FailedStart{{value(0), value(1)}, name == "--failed-start-window-gone"};
        }
        // Skips the flag's values so the loop lands on the next flag name.
        i += flag->values;
    }
    if (std::find(seen.begin(), seen.end(), "--xex-sha256") == seen.end()) return std::nullopt;
    return start;
}

}  // namespace launcher
