// libFuzzer target: open a package from bytes, list it, follow every file's links and read it;
// for packages with few files, also extract them into a scratch folder and check what was
// written. Built with STFS_EXTRACT_FUZZING, under which every digest matches, so that mutated
// inputs get past the hash checks to the table and link walking behind them.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "stfs_extract/stfs_package.h"

namespace {

namespace fs = std::filesystem;

// Writing costs file creations, far more than reading: only packages this small in
// files, and one input in WRITE_SAMPLE (chosen by its bytes, so runs repeat), take the write path.
constexpr std::size_t MAX_FILES_WRITTEN = 16;
constexpr std::uint32_t WRITE_SAMPLE = 256;

bool takes_write_path(const std::uint8_t* data, std::size_t size) {
    std::uint32_t hash = 2166136261u;  // FNV-1a over a sparse sample of the bytes
    for (std::size_t i = 0; i < size; i += 61) hash = (hash ^ data[i]) * 16777619u;
    return hash % WRITE_SAMPLE == 0;
}

const fs::path& scratch_folder() {
    static const fs::path folder = [] {
        std::error_code ec;
        const fs::path base =
            fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        fs::path made = base / ("stfs-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(made);
        std::atexit([] { fs::remove_all(scratch_folder()); });
        return made;
    }();
    return folder;
}

void extract_and_check(const stfs_extract::StfsPackage& package,
                       const std::vector<stfs_extract::StfsFileEntry>& entries) {
    const fs::path out = scratch_folder() / "game_data";
    try {
        // Second copies of names the seeds hold, as a caller would ask for them.
        const stfs_extract::SecondCopies copies{"copies",
                                                {"mainfont.ttf", "PanelMeta.xml", "a b.dat"}};
        const auto names = package.extract_all(
            out, {}, {.skipped_names = {".extracted_ok"}, .second_copies = copies});
        for (const auto& entry : entries) {
            if (entry.file_size == 0 || entry.name == "." || entry.name == "..") continue;
            if (entry.name == ".extracted_ok" && fs::exists(out / entry.name)) __builtin_trap();
        }
        std::error_code ec;
        for (const auto& name : names) {
            if (!fs::is_regular_file(fs::symlink_status(out / name, ec))) __builtin_trap();
            if (copies.copied(name) &&
                fs::file_size(out / "copies" / name, ec) != fs::file_size(out / name, ec))
                __builtin_trap();
        }
    } catch (const stfs_extract::StfsError&) {
        // A listing name of "." or ".." names a folder: expected to fail.
    }
    std::error_code ignored;
    fs::remove_all(out, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const stfs_extract::StfsPackage package("fuzz.pkg",
                                                std::vector<std::uint8_t>(data, data + size));
        std::size_t files = 0;
        const auto& entries = package.list_files();
        bool links_hold = true;
        try {
            package.check_links();
        } catch (const stfs_extract::StfsDamage&) {
            links_hold = false;
        }
        for (const auto& entry : entries) {
            try {
                const auto bytes =
                    package.read_file_data(entry.start_block, entry.file_size, entry.name);
                // Whole or not at all.
                if (bytes.size() != entry.file_size) __builtin_trap();
            } catch (const stfs_extract::StfsDamage&) {
                // Digests always match here, and the links were found whole inside the package.
                if (links_hold) __builtin_trap();
            }
            if (entry.file_size > 0) ++files;
        }
        try {
            const auto folders = package.folder_paths();
            for (const auto& folder : folders)
                if (folder.starts_with("/") || folder.find("..") != std::string::npos)
                    __builtin_trap();
        } catch (const stfs_extract::StfsError&) {
        }
        if (files <= MAX_FILES_WRITTEN && takes_write_path(data, size))
            extract_and_check(package, entries);
    } catch (const stfs_extract::StfsError&) {
        // Rejected at opening: expected for most inputs.
    }
    return 0;
}
