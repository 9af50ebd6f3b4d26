// The ready check over a tree as an extraction leaves it, with 35 files and with 10,000: every
// listed file's name and size read back, from a warm cache (it runs at every refresh, just
// after the files were written or looked at). Prints figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/core/game.h"
#include "launcher/core/game_files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using launcher::WrittenFile;

// A tree of default.xex, the nine files with their copies and `extra` more files, and its
// marker listing them all.
void make_tree(const launcher::Layout& layout, std::size_t extra) {
    const auto& dir = layout.GAME_DATA_DIR;
    fs::create_directories(dir / launcher::RAWFILES_DIR);
    std::vector<std::string> names = {std::string(launcher::XEX_NAME)};
    for (const auto name : launcher::RAWFILES_NAMES) names.emplace_back(name);
    for (std::size_t i = 0; names.size() < 10 + extra; ++i)
        names.push_back("file" + std::to_string(i) + ".bin");
    std::vector<WrittenFile> written;
    const auto put = [&](const std::string& name, std::size_t size) {
        std::ofstream(dir / name, std::ios::binary) << std::string(size, 'x');
        written.push_back({name, size, std::string(64, '0')});
    };
    std::size_t size = 1;
    for (const auto& name : names) {
        put(name, size);
        if (launcher::is_required_file(name)) put("RAWFiles/" + name, size);
        size = size * 7 % 4099 + 1;
    }
    std::ofstream(layout.EXTRACT_MARKER, std::ios::binary)
        << launcher::marker_text(names.size(), "p.bin", std::string(64, '0'), written, "\n");
}

void measure(std::size_t extra, int runs) {
    test_support::ScopedTempDir tmp;
    const auto layout = launcher::make_layout({tmp.path(), tmp.path()});
    make_tree(layout, extra);
    std::vector<double> ms;
    bool ready = true;
    for (int i = 0; i < runs + 1; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ready = ready && launcher::_game_data_present(layout);
        const auto took = std::chrono::steady_clock::now() - start;
        if (i > 0) ms.push_back(std::chrono::duration<double, std::milli>(took).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf(
        "ready check, %5zu files listed (%zu with the copies): median %.3f ms, best %.3f "
        "ms, worst %.3f ms, %d runs%s\n",
        10 + extra, 19 + extra, ms[ms.size() / 2], ms.front(), ms.back(), runs,
        ready ? "" : "  (NOT READY: the tree is wrong)");
}

}  // namespace

int main() {
    measure(25, 201);
    measure(9990, 31);
}
