// make-fuzz-corpus DIR [FATX_DIR]: writes small seed packages of both layouts, with valid hash
// trees, for the package fuzz target; and small console partition images holding such packages
// for the storage's fuzz target.
#include <cstdio>
#include <exception>
#include <string>

#include "files/files.h"
#include "support/fatx_builder.h"
#include "support/file_io.h"
#include "support/stfs_builder.h"

namespace {

using test_support::PackageFile;
using test_support::PackageRecipe;

PackageFile file(std::string name, std::size_t size, std::uint64_t seed) {
    return {.name = std::move(name), .bytes = test_support::pseudo_random_bytes(size, seed)};
}

// Tiny partitions (512-byte clusters) so that mutations reach the table and the folders.
void write_fatx_seeds(const std::filesystem::path& dir, const std::vector<std::uint8_t>& package) {
    using test_support::FatxFile;
    using test_support::FatxLayout;
    const std::string game = "Content/E0000123456789AB/584109C2/000D0000/0A1B2C3D4E5F";
    const std::vector<FatxLayout> layouts = {
        {.medium = test_support::FatxMedium::partition,
         .sectors_per_cluster = 1,
         .data_bytes = 96 << 10,
         .files = {{game, package}, {"name.txt", {'U', 'S', 'B'}}}},
        {.medium = test_support::FatxMedium::partition,
         .entry_bits = 32,
         .sectors_per_cluster = 1,
         .data_bytes = 96 << 10,
         .fragmented = true,
         .deleted_entries = true,
         .files = {{game, package},
                   {"Content/E0000FEDCBA98765/584109C2/00000001/SAVE", {1, 2, 3}}}},
    };
    int index = 0;
    for (const auto& layout : layouts)
        test_support::write_fatx(dir / ("seed-" + std::to_string(index++) + ".img"), layout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fputs("usage: make-fuzz-corpus DIR [FATX_DIR]\n", stderr);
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
        if (argc == 3) {
            const auto fatx_dir = files::path_from_utf8(argv[2]);
            std::filesystem::create_directories(fatx_dir, ec);
            if (ec) throw std::runtime_error(files::describe(ec, fatx_dir));
            PackageRecipe recipe;
            recipe.display_name = "Seed Game";
            recipe.content_type = 0x000D0000;
            recipe.files = {file("default.xex", 5000, 1), file("PanelMeta.xml", 100, 3)};
            write_fatx_seeds(fatx_dir, test_support::build_package(recipe));
        }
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
