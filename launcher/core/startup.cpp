/*
 * Turns what start-up found into what happens next. gather_start_facts reads the settings, the
 * ready check and the executable. decide_start chooses between auto-play and the window.
 * maybe_autoplay tries that start and, when it fails, records the failure in the facts and decides
 * again. decide_play answers the Play button from the same kind of facts.
 */
#include "startup.h"

#include "config.h"
#include "game.h"
#include "start_game.h"

namespace launcher {

StartPlan decide_start(const StartFacts& facts, const std::function<bool()>& shift_held) {
    StartPlan plan;
    // After a failed start, only its dialog follows, and the window only when it was not already
    // taken down for a process replacement.
    if (facts.failed_start) {
        plan.launch_error = facts.failed_start->dialog;
        plan.window = !facts.failed_start->window_gone;
        return plan;
    }
    if (facts.payload.kind != PayloadOutcome::Kind::current)
        plan.setup_warning = facts.payload.message;
    // A settling problem joins any payload warning after a blank line, so the player sees both in
    // the one warning.
    if (facts.settle_problem)
        plan.setup_warning =
            (plan.setup_warning ? *plan.setup_warning + "\n\n" : "") + *facts.settle_problem;
    // Never a game that is not the payload's: still running, or a copy cut short. Shift last: it
    // is the one question that costs a word with the display.
    const bool play = facts.auto_play && facts.ready && facts.exe &&
                      facts.payload.kind == PayloadOutcome::Kind::current && !shift_held();
    if (play)
        plan.game = facts.exe;
    else
        plan.window = true;
    return plan;
}

PlayPlan decide_play(const StartFacts& facts) {
    PlayPlan plan;
    // The checks run in order: missing data first, then a payload that is not current, then a
    // missing executable. Only when all three pass does the plan hold the game.
    if (!facts.ready) {
        // The folders in the system's own form: a backslash means nothing on Linux.
        plan.dialog = Dialog{"Game data missing",
                             std::string("The extracted game data is missing or incomplete (was "
                                         "RozozAzoro-Data") +
                                 (PLATFORM == Platform::windows ? "\\" : "/") +
                                 "game_data deleted or moved?). Click \u201CExtract Game "
                                 "Data\u201D again before playing."};
        plan.refresh = true;
    } else if (facts.payload.kind != PayloadOutcome::Kind::current) {
        plan.dialog = Dialog{"Setup", facts.payload.message};
        plan.warning = plan.refresh = true;
    } else if (!facts.exe) {
        plan.dialog = Dialog{"Error", std::string(EXE_NAME) + " not found."};
    } else {
        plan.game = facts.exe;
    }
    return plan;
}

bool maybe_autoplay(const Layout& layout, StartFacts& facts, StartPlan& plan,
                    const std::function<bool()>& shift_held,
                    const std::function<void()>& drop_window) {
    if (!plan.game) return false;
    facts.failed_start = start_game(layout, *plan.game, drop_window);
    if (!facts.failed_start) return true;
    // decide_start now sees failed_start and returns early with the failure's plan, so shift_held
    // is not asked again on this path.
    plan = decide_start(facts, shift_held);
    return false;
}

StartFacts gather_start_facts(const Layout& layout, PayloadOutcome payload) {
    StartFacts facts;
    facts.payload = std::move(payload);
    facts.auto_play = load_config(layout).auto_play;
    facts.ready = _game_data_present(layout);
    facts.exe = find_game_exe(layout);
    return facts;
}

}  // namespace launcher
