// The launcher hands over to its window program through arguments: every start survives the
// trip, texts included, and nothing else is taken for one.
#include "launcher/handover/handover.h"

#include <gtest/gtest.h>

#include "files/files.h"

namespace launcher {
namespace {

// Five starts share one digest and differ in outcome, flags and dialog, so each kind of start is
// checked on the same round trip.
TEST(WindowArguments, EveryStartComesBackAsItWent) {
    const std::string digest(64, 'a');
    WindowStart plain, warned, running, failed, gone;
    for (auto* start : {&plain, &warned, &running, &failed, &gone})
        start->tested_xex_sha256 = digest;
    // The message holds curly quotes, a double space, a line break and text that reads like a
    // flag; it must still come back as one unchanged value.
    warned.facts.payload = {PayloadOutcome::Kind::failed,
                            "Could not install \u201Cgame\u201D:  --ready\nsecond line"};
    warned.facts.auto_play = warned.facts.ready = true;
    warned.facts.exe = files::path_from_utf8("/games/My Launcher \U0001F3AE/rozozazoro");
    warned.facts.settle_problem = "Could not tidy up (--exe): /x";
    running.facts.payload = {PayloadOutcome::Kind::game_running, ""};
    running.facts.auto_play = true;
    running.shift_held = true;
    // The dialog's message is spelled like a flag name, so a value may never be read as a flag.
    failed.facts.failed_start =
        FailedStart{{"Failed to launch", "--failed-start-window-gone"}, false};
    // An empty message must survive too, beside the window-gone flag.
    gone.facts.failed_start = FailedStart{{"Failed to launch", ""}, true};
    // Each start is turned into arguments and parsed back, and must compare equal to what went in.
    for (const auto& start : {plain, warned, running, failed, gone}) {
        const auto args = window_arguments(start);
        EXPECT_EQ(parse_window_arguments(args), start);
    }
}

TEST(WindowArguments, AnythingElseIsRefused) {
    using Args = std::vector<std::string>;
    const Args refused[] = {
        {},
        {"--auto-play"},                                   // no digest
        {"--xex-sha256"},                                  // a flag without its value
        {"--xex-sha256", "a", "--failed-start", "title"},  // half a dialog
        {"--xex-sha256", "a", "--xex-sha256", "b"},        // twice
        {"--xex-sha256", "a", "--ready", "--ready"},
        {"--xex-sha256", "a", "--setup-warning", "x", "--game-running", "y"},  // two outcomes
        {"--xex-sha256", "a", "--failed-start", "t", "m", "--failed-start-window-gone", "t", "m"},
        {"--xex-sha256", "a", "extra"},
        {"--xex-sha256", "a", "--help"},
    };
    // The argument count is printed so a failure shows which list was accepted.
    for (const auto& args : refused) EXPECT_FALSE(parse_window_arguments(args)) << args.size();
}

}  // namespace
}  // namespace launcher
