// The folder flushes that make a rename or a removal survive a power cut, each where it runs:
// a settings save, a provisioning start and the swap that ends an extraction, each with and without
// its flushes, on the file system of --work (run it on a disk: tmpfs flushes nothing). Prints
// figures; asserts nothing.
//   flush_bench [--runs N] [--work DIR]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "figures.h"
#include "files/files.h"
#include "launcher/core/config.h"
#include "launcher/core/job.h"
#include "launcher/core/provision.h"
#include "support/file_io.h"
#include "support/stfs_builder.h"

namespace {

namespace fs = std::filesystem;
using bench::clock_type;

using bench::median;

void check(const std::error_code& ec, const fs::path& path) {
    if (!ec) return;
    std::fprintf(stderr, "flush_bench: %s\n", files::describe(ec, path).c_str());
    std::exit(1);
}

// Milliseconds of `measured`, after `prepare` and with nothing else left to write out.
double time_ms(const std::function<void()>& prepare, const std::function<void()>& measured) {
    prepare();
    ::sync();
    const auto t0 = clock_type::now();
    measured();
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

struct Pair {
    std::vector<double> with, without;
    void print(const char* what) const {
        std::printf("%-44s %8.2f ms, without %8.2f ms: %+.2f ms\n", what, median(with),
                    median(without), median(with) - median(without));
    }
};

void write(const fs::path& path, std::size_t size, std::uint64_t seed) {
    check(test_support::write_file(path, test_support::pseudo_random_bytes(size, seed)), path);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 20;
    fs::path work = fs::temp_directory_path() / "flush-bench";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--work") work = argv[i + 1];
    }
    fs::remove_all(work);
    fs::create_directories(work);
    const auto layout = launcher::make_layout({work / "app", work / "app"});
    fs::create_directories(layout.DATA_DIR);

    // A release's payload: the game, four libraries and the stamp (26 MiB).
    fs::create_directories(layout.PAYLOAD_DIR);
    std::vector<std::string> payload = {"rozozazoro"};
    write(layout.PAYLOAD_DIR / "rozozazoro", 18 << 20, 1);
    for (int i = 0; i < 4; ++i) {
        payload.push_back("lib" + std::to_string(i) + ".so");
        write(layout.PAYLOAD_DIR / payload.back(), 2 << 20, 2 + i);
    }
    check(
        test_support::write_file(layout.PAYLOAD_DIR / "payload_version.txt", std::string_view("1")),
        layout.PAYLOAD_DIR);
    payload.push_back("payload_version.txt");

    // Two extractions' trees, game_data and the next one beside it: 35 files and the nine
    // copies each, with a marker.
    const auto stage = launcher::staging_folder(layout);
    for (const auto& tree : {layout.GAME_DATA_DIR, stage}) {
        fs::create_directories(tree / "RAWFiles");
        for (int i = 0; i < 35; ++i) write(tree / ("file" + std::to_string(i)), 64 << 10, 10 + i);
        for (int i = 0; i < 9; ++i)
            write(tree / "RAWFiles" / ("file" + std::to_string(i)), 64 << 10, 10 + i);
        check(files::replace_file(tree / ".extracted_ok", "35 files extracted from x\n",
                                  files::Durability::contents_and_name),
              tree);
    }
    // Each swap puts the other tree in place; the next one swaps them back.
    const auto swap = [&] {
        if (const auto ec = files::exchange_entries(stage, layout.GAME_DATA_DIR)) {
            std::fprintf(stderr, "flush_bench: no exchange here: %s\n",
                         files::describe(ec, layout.GAME_DATA_DIR).c_str());
            std::exit(1);
        }
    };

    Pair settings, provisioning, reextraction;
    launcher::Config cfg;
    for (int r = 0; r < runs; ++r) {
        cfg.package_path = "/home/player/Games/package " + std::to_string(r) + ".bin";
        settings.with.push_back(time_ms([] {}, [&] { launcher::save_config(layout, cfg); }));
        settings.without.push_back(time_ms(
            [] {},
            [&] {
                check(files::replace_file(layout.CONFIG_PATH, launcher::format_config(cfg, "\n"),
                                          files::Durability::contents),
                      layout.CONFIG_PATH);
            }));

        const auto fresh_game_dir = [&] {
            fs::remove_all(layout.GAME_DIR);
            fs::create_directories(layout.GAME_DIR);
        };
        provisioning.with.push_back(time_ms(fresh_game_dir, [&] {
            if (const auto message = launcher::provision_game(layout).warning) {
                std::fprintf(stderr, "flush_bench: %s\n", message->c_str());
                std::exit(1);
            }
        }));
        provisioning.without.push_back(time_ms(fresh_game_dir, [&] {
            for (const auto& name : payload) {
                const auto e =
                    files::copy_file_replacing(layout.PAYLOAD_DIR / name, layout.GAME_DIR / name);
                check(e.error, e.path);
            }
        }));

        reextraction.with.push_back(time_ms([] {},
                                            [&] {
                                                swap();
                                                check(files::sync_folder(layout.DATA_DIR),
                                                      layout.DATA_DIR);
                                            }));
        reextraction.without.push_back(time_ms([] {}, swap));
    }
    std::printf("runs: %d (medians)\n", runs);
    settings.print("settings save, with the data folder's flush");
    provisioning.print("provisioning 26 MiB, with GAME_DIR's 2 flushes");
    reextraction.print("the new tree's swap, with the data folder's flush");
    fs::remove_all(work);
    return 0;
}
