// libFuzzer target: open a package from bytes, list it and read every listed file.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "stfs_extract/stfs_package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const stfs_extract::StfsPackage package("fuzz.pkg",
                                                std::vector<std::uint8_t>(data, data + size));
        std::size_t total = 0;
        for (const auto& entry : package.list_files()) {
            const auto bytes = package.read_file_data(entry.start_block, entry.file_size);
            if (bytes.size() > entry.file_size || bytes.size() > size) __builtin_trap();
            total += bytes.size();
        }
        // Reads past every bound must stay short, never fail.
        if (!package.read_file_data(0xFFFFFF, 0xFFFFFFFF).empty() && size < 0x100000)
            __builtin_trap();
        static_cast<void>(total);
    } catch (const stfs_extract::StfsError&) {
        // Rejected at opening: expected for most inputs.
    }
    return 0;
}
