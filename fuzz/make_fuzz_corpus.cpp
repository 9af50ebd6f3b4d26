// make-fuzz-corpus DIR: writes small seed packages of both layouts, with valid hash trees, for
// the fuzz target.
#include <cstdio>
#include <exception>
#include <string>

#include "files/files.h"
#include "support/file_io.h"
#include "support/stfs_builder.h"

namespace {

using test_support::PackageFile;
using test_support::PackageRecipe;

PackageFile file(std::string name, std::size_t size, std::uint64_t seed) {
    return {.name = std::move(name), .bytes = test_support::pseudo_random_bytes(size, seed)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: make-fuzz-corpus DIR\n", stderr);
        return 2;
    }
    try {
        const auto dir = files::path_from_utf8(argv[1]);
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) throw std::runtime_error(files::describe(ec, dir));
        int index = 0;
        const auto write = [&](const PackageRecipe& recipe) {
            const auto path = dir / ("seed-" + std::to_string(index++) + ".pkg");
            if (const auto error =
                    test_support::write_file(path, test_support::build_package(recipe))) {
                throw std::runtime_error(files::describe(error, path));
            }
        };
        for (const bool read_only : {true, false}) {
            PackageRecipe recipe;
            recipe.magic = read_only ? "LIVE" : "CON ";
            recipe.read_only = read_only;
            recipe.header_size = 0x400;  // keeps seeds small: blocks start at 0x1000
            recipe.files = {file("default.xex", 9000, 1),
                            file("mainfont.ttf", 4096, 2),
                            {.name = "media"},
                            file("PanelMeta.xml", 100, 3)};
            write(recipe);

            recipe.magic = "PIRS";
            recipe.file_table_block_number = 2;
            // Last, a record past the end: the records before it are read first.
            recipe.files = {file("a b.dat", 5000, 4),
                            {.name = std::string(40, 'n'), .flag_byte = 0x69},
                            file("..", 10, 5),
                            {.name = "x", .declared_size = 0xFFFFFFF0}};
            write(recipe);

            recipe.magic = "LIVE";
            recipe.file_table_block_number = 0;
            recipe.files.clear();
            // A listing over two blocks; most records are folder placeholders to keep it small.
            for (int i = 0; i < 70; ++i) {
                recipe.files.push_back(
                    file(std::string("f").append(std::to_string(i)), i % 20 == 0 ? 50 : 0, 10 + i));
            }
            write(recipe);
            // Fragmented: the listing and a file follow their links back and forth.
            recipe.listing_blocks = {6, 1};
            recipe.live_copy = test_support::LiveCopy::second;
            recipe.files.push_back({.name = "spread",
                                    .bytes = test_support::pseudo_random_bytes(9000, 99),
                                    .blocks = {9, 3, 4}});
            write(recipe);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make-fuzz-corpus: %s\n", error.what());
        return 1;
    }
    return 0;
}
