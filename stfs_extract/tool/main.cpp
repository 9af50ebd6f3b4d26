// stfs-extract: lists or extracts the files of an Xbox 360 STFS package.
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "files/files.h"
#include "stfs_extract/stfs_package.h"

namespace {

constexpr char USAGE[] =
    "usage: stfs-extract [--progress] PACKAGE OUTDIR | stfs-extract --list PACKAGE\n";

struct Options {
    bool list = false;
    bool progress = false;
    std::vector<std::string> operands;
};

// False on a usage error.
bool parse(int argc, char** argv, Options& options) {
    bool operands_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (operands_only || arg.empty() || arg[0] != '-' || arg == "-") {
            options.operands.emplace_back(arg);
        } else if (arg == "--") {
            operands_only = true;
        } else if (arg == "--list") {
            options.list = true;
        } else if (arg == "--progress") {
            options.progress = true;
        } else {
            return false;
        }
    }
    if (options.list) return !options.progress && options.operands.size() == 1;
    return options.operands.size() == 2;
}

// Names are UTF-8; a Windows console gets them as its own wide text.
void print_line(std::FILE* stream, const std::string& line) {
    files::write_utf8(stream, line + '\n');
}

int run(const Options& options) {
    // Opening validates the package before anything is created on disk.
    const stfs_extract::StfsPackage package(files::path_from_utf8(options.operands[0]));
    if (options.list) {
        for (const auto& entry : package.list_files()) {
            print_line(stdout, entry.name + '\t' + std::to_string(entry.start_block) + '\t' +
                                   std::to_string(entry.file_size) + '\t' +
                                   std::to_string(entry.path_indicator));
        }
        return 0;
    }
    stfs_extract::ProgressCallback progress;
    if (options.progress) {
        progress = [](std::size_t done, std::size_t total, const std::string& name) {
            print_line(stderr, std::to_string(done) + '/' + std::to_string(total) + ' ' + name);
        };
    }
    for (const auto& name :
         package.extract_all(files::path_from_utf8(options.operands[1]), progress)) {
        print_line(stdout, name);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    files::utf8_arguments(argc, argv);
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    Options options;
    if (!parse(argc, argv, options)) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    int status = 1;
    try {
        status = run(options);
    } catch (const std::bad_alloc&) {
        std::fflush(stdout);
        print_line(stderr, "stfs-extract: not enough free memory to extract this package");
        return 1;
    } catch (const std::exception& error) {
        std::fflush(stdout);
        print_line(stderr, std::string("stfs-extract: ") + error.what());
        return 1;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        print_line(stderr, "stfs-extract: cannot write to standard output");
        return 1;
    }
    return status;
}
