// The start-up decision over every combination of what start-up can find.
#include "launcher/core/startup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "launcher/core/config.h"
#include "launcher/core/game.h"
#include "launcher/core/game_files.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using Kind = PayloadOutcome::Kind;

// Walks all 3 × 2 × 2 × 2 × 2 × 3 = 144 combinations of payload outcome, auto-play setting, data
// readiness, executable found, shift held and earlier failed start, and builds the expected plan
// by its own rules instead of through decide_start.
TEST(DecideStart, EveryCombination) {
    const fs::path exe = "/games/launcher/rozozazoro";
    const Dialog why{"Failed to launch", "Permission denied"};
    // Three start histories: none, a failed start whose window is still there, and one whose
    // window is gone; both failures carry the same dialog, so only window_gone differs between
    // them.
    const std::optional<FailedStart> failures[] = {std::nullopt, FailedStart{why, false},
                                                   FailedStart{why, true}};
    for (const Kind payload : {Kind::current, Kind::failed, Kind::game_running})
        for (const bool auto_play : {false, true})
            for (const bool ready : {false, true})
                for (const bool found : {false, true})
                    for (const bool shift : {false, true})
                        for (const auto& failed : failures) {
                            StartFacts facts;
                            // A current payload leaves facts.payload at its default; the other
                            // kinds carry the text that the plan should echo as its setup warning.
                            if (payload != Kind::current) facts.payload = {payload, "warning"};
                            facts.auto_play = auto_play;
                            facts.ready = ready;
                            if (found) facts.exe = exe;
                            facts.failed_start = failed;
                            bool asked = false;
                            // decide_start receives the shift query as a callable, and the flag
                            // records whether it called it, so the test can check that the display
                            // is asked only when needed.
                            const StartPlan plan = decide_start(facts, [&] {
                                asked = true;
                                return shift;
                            });

                            StartPlan expected;
                            bool shift_matters = false;
                            // A recorded failed start takes precedence over every other fact: no
                            // setup warning and no game, and the window comes back only when
                            // failed->window_gone is false.
                            if (failed) {
                                // The warning came before that start; now its dialog.
                                expected.launch_error = why;
                                expected.window = !failed->window_gone;
                            } else {
                                if (payload != Kind::current) expected.setup_warning = "warning";
                                // Only the payload's game: not a running old one, not a copy
                                // cut short.
                                shift_matters =
                                    auto_play && ready && found && payload == Kind::current;
                                // Worked case: current payload, auto-play on, data ready,
                                // executable found and shift up gives game = exe with no window;
                                // holding shift in that same case gives the window, and every
                                // other case gets the window too.
                                if (shift_matters && !shift)
                                    expected.game = exe;
                                else
                                    expected.window = true;
                            }
                            // The failed column prints 0 for no failure, 1 for a failure with the
                            // window kept and 2 for one with it gone, so a failing row names its
                            // case exactly.
                            const auto row = ::testing::Message()
                                             << "payload " << int(payload) << " auto_play "
                                             << auto_play << " ready " << ready << " exe " << found
                                             << " shift " << shift << " failed "
                                             << (failed ? 1 + failed->window_gone : 0);
                            EXPECT_EQ(plan, expected) << row;
                            // Shift costs a word with the display: asked only when it decides.
                            EXPECT_EQ(asked, shift_matters) << row;
                        }
}

// What start-up's settling could not do is the "Setup" text, after a payload's warning; the
// game still starts by auto-play once it has been shown.
TEST(DecideStart, WhatSettlingCouldNotDoIsTheSetupText) {
    // Auto-play with ready data and a found executable, so only the warning texts vary between the
    // calls below.
    StartFacts facts;
    facts.auto_play = facts.ready = true;
    facts.exe = "/games/launcher/rozozazoro";
    facts.settle_problem = "could not tidy";
    const auto no_shift = [] { return false; };
    EXPECT_EQ(decide_start(facts, no_shift).setup_warning, "could not tidy");
    EXPECT_EQ(decide_start(facts, no_shift).game, facts.exe);
    // With a payload warning added as well, the combined text puts the payload's text first and
    // the settling problem after a blank line.
    facts.payload = {Kind::failed, "could not copy"};
    EXPECT_EQ(decide_start(facts, no_shift).setup_warning, "could not copy\n\ncould not tidy");
}

// Play decides as start-up does, asked by the player: the game only over ready data and the
// payload's own files, whatever the settings say.
TEST(DecidePlay, EveryCombination) {
    const fs::path exe = "/games/launcher/rozozazoro";
    // The message names the data folder with the platform's own path separator, so the expected
    // text is built the same way on each platform.
    const Dialog missing{
        "Game data missing",
        std::string("The extracted game data is missing or incomplete (was "
                    "RozozAzoro-Data") +
            std::string(launcher::PLATFORM == launcher::Platform::windows ? "\\" : "/") +
            "game_data deleted or moved?). Click \u201CExtract Game "
            "Data\u201D again before playing."};
    // 24 combinations, and the expected plan follows a fixed precedence: data not ready first,
    // then a payload that is not current, then a missing executable, and only then the game;
    // auto_play is varied to show that it changes nothing here.
    for (const Kind payload : {Kind::current, Kind::failed, Kind::game_running})
        for (const bool ready : {false, true})
            for (const bool found : {false, true})
                for (const bool auto_play : {false, true}) {
                    StartFacts facts;
                    if (payload != Kind::current) facts.payload = {payload, "close the game"};
                    facts.ready = ready;
                    facts.auto_play = auto_play;
                    if (found) facts.exe = exe;
                    PlayPlan expected;
                    // Checked first: with data not ready, even a failed payload or a missing
                    // executable yields this dialog, and the plan also asks for a refresh.
                    if (!ready) {
                        expected.dialog = missing;
                        expected.refresh = true;
                    } else if (payload != Kind::current) {
                        // The payload's text becomes a Setup dialog, flagged as a warning, and it
                        // also asks for a refresh.
                        expected.dialog = Dialog{"Setup", "close the game"};
                        expected.warning = expected.refresh = true;
                    } else if (!found) {
                        // A missing executable gives an error dialog but leaves refresh false.
                        expected.dialog = Dialog{"Error", "rozozazoro not found."};
                    } else {
                        expected.game = exe;
                    }
                    EXPECT_EQ(decide_play(facts), expected)
                        << "payload " << int(payload) << " ready " << ready << " exe " << found
                        << " auto_play " << auto_play;
                }
}

// Creates any missing parent folders and writes a one-byte file, which is enough for the existence
// checks in gather_start_facts to find it.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

TEST(GatherStartFacts, ReadsTheSettingsTheDataAndTheExecutableFromDisk) {
    test_support::ScopedTempDir tmp;
    // Both layout roots point at the same temporary folder.
    const Layout layout = make_layout({tmp.path(), tmp.path()});
    const PayloadOutcome warned{Kind::failed, "could not copy"};
    StartFacts expected;
    expected.payload = warned;
    // On an empty folder, only the passed payload outcome shows in the facts; every other field
    // keeps its default.
    EXPECT_EQ(gather_start_facts(layout, warned), expected);

    // From here the folder is filled so that the saved settings, the extracted data with its
    // marker and the executable are all found.
    save_config(layout, {"", true});
    touch(layout.GAME_DATA_DIR / "default.xex");
    std::ofstream(layout.EXTRACT_MARKER) << marker_text(1, "p", std::string(64, '0'), {}, "\n");
    for (auto name : launcher::RAWFILES_NAMES)
        touch(layout.GAME_DATA_DIR / "RAWFiles" / std::string(name));
    const auto exe = layout.APP_DIR / std::string(EXE_NAME);
    touch(exe);
    expected = {};
    expected.auto_play = expected.ready = true;
    expected.exe = exe;
    // An empty payload outcome passes through as the default, so the reset expected facts need no
    // payload.
    EXPECT_EQ(gather_start_facts(layout, {}), expected);
}

// Only starts that fail: a successful one would replace this test process.
TEST(MaybeAutoplay, AFailedStartBecomesWhatFollowsIt) {
    // The working directory is saved because a start attempt can change it; it is restored before
    // the first ASSERT, so an early return cannot leave the process inside a folder that is about
    // to be removed.
    const auto cwd = fs::current_path();
    for (const bool window_gone : {false, true}) {
        test_support::ScopedTempDir tmp;
        const Layout layout = make_layout({tmp.path(), tmp.path()});
        StartFacts facts;
        facts.auto_play = facts.ready = true;
        facts.exe = layout.APP_DIR / std::string(EXE_NAME);
        if (window_gone)
            fs::create_directories(*facts.exe);  // found, but no program: the replacement fails
        else
            touch(layout.SAVES_DIR);  // a file where the saves folder goes: no start at all
        const auto no_shift = [] { return false; };
        StartPlan plan = decide_start(facts, no_shift);
        bool dropped = false;
        // Neither setup lets the start succeed, so maybe_autoplay returns false; the drop callback
        // is expected to run exactly when the failure leaves the window gone.
        EXPECT_FALSE(maybe_autoplay(layout, facts, plan, no_shift, [&] { dropped = true; }));
        fs::current_path(cwd);
        ASSERT_TRUE(facts.failed_start) << window_gone;
        EXPECT_EQ(facts.failed_start->window_gone, window_gone);
        EXPECT_EQ(dropped, window_gone);
        EXPECT_EQ(facts.failed_start->dialog.title, "Failed to launch");
        const auto& message = facts.failed_start->dialog.message;
        if (window_gone)
            EXPECT_EQ(message, "Permission denied");
        else
            EXPECT_NE(message.find(layout.SAVES_DIR.string()), std::string::npos) << message;
        // After the failure, the plan carries no warning and no game, only the failure dialog,
        // plus a window unless it is gone: the same shape that DecideStart expects for a recorded
        // failure.
        EXPECT_EQ(plan, (StartPlan{std::nullopt, std::nullopt, facts.failed_start->dialog,
                                   !window_gone}));
    }
}

}  // namespace
}  // namespace launcher
