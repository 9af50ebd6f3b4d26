// The launcher hands over to its window program through arguments: every start survives the
// trip, texts included, and nothing else is taken for one.
#include <gtest/gtest.h>

#include "launcher/window/window_part.h"

namespace launcher {
namespace {

TEST(WindowArguments, EveryStartComesBackAsItWent) {
    const std::string digest(64, 'a');
    WindowStart plain, warned, failed, orphan;
    plain.tested_xex_sha256 = warned.tested_xex_sha256 = digest;
    failed.tested_xex_sha256 = orphan.tested_xex_sha256 = digest;
    warned.setup_warning = "Could not install \u201Cgame\u201D:  --autoplay\nsecond line";
    warned.try_autoplay = true;
    failed.launch_error = Dialog{"Failed to launch", "--orphan-dialog"};
    orphan.orphan_dialog = Dialog{"Failed to launch", ""};
    for (const auto& start : {plain, warned, failed, orphan}) {
        const auto args = window_arguments(start);
        EXPECT_EQ(parse_window_arguments(args), start);
    }
}

TEST(WindowArguments, AnythingElseIsRefused) {
    using Args = std::vector<std::string>;
    const Args refused[] = {
        {},
        {"--autoplay"},                                    // no digest
        {"--xex-sha256"},                                  // a flag without its value
        {"--xex-sha256", "a", "--launch-error", "title"},  // half a dialog
        {"--xex-sha256", "a", "--xex-sha256", "b"},        // twice
        {"--xex-sha256", "a", "--autoplay", "--autoplay"},
        {"--xex-sha256", "a", "extra"},
        {"--xex-sha256", "a", "--help"},
    };
    for (const auto& args : refused) EXPECT_FALSE(parse_window_arguments(args)) << args.size();
}

}  // namespace
}  // namespace launcher
