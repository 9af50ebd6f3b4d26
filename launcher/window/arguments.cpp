/*
 * Turns a WindowStart into command-line words and back. window_arguments writes the digest first,
 * then each optional part as a flag followed by its values. parse_window_arguments accepts those
 * flags in any order. It gives nullopt for an unknown flag, a flag short of its values, a flag
 * given twice, or no digest, so the two functions must agree on flags and value counts.
 */
#include "launcher/window/window_part.h"

namespace launcher {

std::vector<std::string> window_arguments(const WindowStart& start) {
    std::vector<std::string> args = {"--xex-sha256", start.tested_xex_sha256};
    if (start.setup_warning) args.insert(args.end(), {"--setup-warning", *start.setup_warning});
    if (start.try_autoplay) args.push_back("--autoplay");
    for (const auto& [flag, dialog] : {std::pair{"--launch-error", &start.launch_error},
                                       std::pair{"--orphan-dialog", &start.orphan_dialog}}) {
        if (*dialog) args.insert(args.end(), {flag, (*dialog)->title, (*dialog)->message});
    }
    return args;
}

std::optional<WindowStart> parse_window_arguments(std::span<const std::string> args) {
    WindowStart start;
    bool digest = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& flag = args[i];
        // The number of values each flag takes; size_t(-1) marks an unknown flag.
        const std::size_t values = flag == "--autoplay"                                  ? 0
                                   : flag == "--xex-sha256" || flag == "--setup-warning" ? 1
                                   : flag == "--launch-error" || flag == "--orphan-dialog"
                                       ? 2
                                       : std::size_t(-1);
        // These are the words left after the flag: with 3 words and "--launch-error" at i=1, only
        // 1 is left, fewer than 2, so the list is rejected.
        if (values == std::size_t(-1) || args.size() - i - 1 < values) return std::nullopt;
        const auto value = [&](std::size_t k) { return args[i + 1 + k]; };
        if (flag == "--xex-sha256") {
            if (digest) return std::nullopt;
            start.tested_xex_sha256 = value(0);
            digest = true;
        } else if (flag == "--setup-warning") {
            if (start.setup_warning) return std::nullopt;
            start.setup_warning = value(0);
        } else if (flag == "--autoplay") {
            if (start.try_autoplay) return std::nullopt;
            start.try_autoplay = true;
        } else {
            // Only the two dialog flags get this far, since unknown flags were rejected above.
            auto& dialog = flag == "--launch-error" ? start.launch_error : start.orphan_dialog;
            if (dialog) return std::nullopt;
            dialog = Dialog{value(0), value(1)};
        }
        // This skips the values just read, so they are never taken as flags.
        i += values;
    }
    if (!digest) return std::nullopt;
    return start;
}

}  // namespace launcher
