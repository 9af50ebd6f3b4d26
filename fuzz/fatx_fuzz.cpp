// libFuzzer target: the bytes as a console partition image, searched for packages, and every
// package found opened, listed and read through the storage's chains. Built with
// STFS_EXTRACT_FUZZING, so that the packages' digests let mutated inputs through to the walking.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fatx/console_storage.h"
#include "files/files.h"
#include "files/streams.h"

namespace {

namespace fs = std::filesystem;

// The storage is read from files: one scratch image, rewritten for every input.
const fs::path& image_path() {
    static const fs::path path = [] {
        std::error_code ec;
        const fs::path base =
            fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        fs::path made = base / ("fatx-fuzz-" + std::to_string(::getpid()) + ".img");
        std::atexit([] {
            std::error_code ignored;
            fs::remove(image_path(), ignored);
        });
        return made;
    }();
    return path;
}

bool is_inner_path(const std::string& path) {
    std::size_t start = 0;
    while (true) {
        const auto end = std::min(path.find('/', start), path.size());
        const auto part = std::string_view(path).substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == path.size()) return true;
        start = end + 1;
    }
}

void read_package(const fatx::FoundPackage& found) {
    const stfs_extract::StfsPackage package(found.path_text, fatx::open_found(found));
    for (const auto& entry : package.list_files()) {
        try {
            const auto bytes =
                package.read_file_data(entry.start_block, entry.file_size, entry.name);
            if (bytes.size() != entry.file_size) __builtin_trap();  // whole or not at all
        } catch (const stfs_extract::StfsDamage&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        const auto out = files::open_file(image_path(), "wb");
        if (!out || std::fwrite(data, 1, size, out.get()) != size) __builtin_trap();
    }
    try {
        const auto findings = fatx::find_packages(image_path());
        for (const auto& found : findings.packages) {
            // Names come from the storage: none may climb out of where it was found.
            if (!is_inner_path(found.inner_path)) __builtin_trap();
            if (!found.problem.empty()) continue;
            try {
                read_package(found);
            } catch (const stfs_extract::StfsError&) {
            }
        }
    } catch (const stfs_extract::StfsError&) {
        // Damaged storage: expected for most inputs.
    }
    return 0;
}
