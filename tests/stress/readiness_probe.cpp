// readiness-probe LAUNCHER_DIR: prints "ready" when a launcher started from LAUNCHER_DIR would
// offer Play (the launcher's own ready check), "not-ready" otherwise.
#include <cstdio>

#include "files/files.h"
#include "launcher/core/game.h"
#include "launcher/core/job.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: readiness-probe LAUNCHER_DIR\n", stderr);
        return 2;
    }
    const auto dir = files::path_from_utf8(argv[1]);
    const auto layout = launcher::make_layout({dir, dir});
    launcher::settle_game_data(layout);  // as a start does before it asks
    std::puts(launcher::_game_data_present(layout) ? "ready" : "not-ready");
    return 0;
}
