// stfs-extract: lists or extracts the files of an Xbox 360 STFS package.
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.h"
#include "files/files.h"
#include "stfs_extract/stfs_package.h"

namespace {

constexpr char USAGE[] =
    "usage: stfs-extract [--progress] [--tree] [--copies FOLDER=NAME,...] PACKAGE OUTDIR |\n"
    "       stfs-extract --list PACKAGE | stfs-extract --check PACKAGE\n"
    "  --copies writes a second copy of each named file into OUTDIR/FOLDER\n";

struct Options {
    bool list = false;
    bool check = false;
    bool progress = false;
    bool tree = false;
    stfs_extract::SecondCopies copies;
    std::vector<std::string> operands;
};

// "FOLDER=NAME,NAME": listing names hold neither '=' nor ','. False when malformed.
bool parse_copies(std::string_view text, stfs_extract::SecondCopies& copies) {
    const auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0 || equals + 1 == text.size()) return false;
    copies.folder = std::string(text.substr(0, equals));
    for (std::string_view rest = text.substr(equals + 1);;) {
        const auto comma = rest.find(',');
        const auto name = rest.substr(0, comma);
        if (name.empty()) return false;
        copies.names.emplace_back(name);
        if (comma == std::string_view::npos) return true;
        rest.remove_prefix(comma + 1);
    }
}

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
        } else if (arg == "--check") {
            options.check = true;
        } else if (arg == "--progress") {
            options.progress = true;
        } else if (arg == "--tree") {
            options.tree = true;
        } else if (arg == "--copies") {
            if (++i == argc || !options.copies.folder.empty() ||
                !parse_copies(argv[i], options.copies))
                return false;
        } else {
            return false;
        }
    }
    if (options.list || options.check)
        return !(options.list && options.check) && !options.progress && !options.tree &&
               options.copies.folder.empty() && options.operands.size() == 1;
    return options.operands.size() == 2;
}

// Names are UTF-8; a Windows console gets them as its own wide text.
void print_line(std::FILE* stream, const std::string& line) {
    files::write_utf8(stream, line + '\n');
}

// Says on stderr how many listing records were left out and why, so that none goes unnoticed.
void tell_skipped(const stfs_extract::StfsPackage& package) {
    const auto& skipped = package.skipped_records();
    const auto tell = [](std::size_t count, const char* why) {
        if (count == 0) return;
        print_line(stderr, "stfs-extract: skipped " + std::to_string(count) + " listing record" +
                               (count == 1 ? "" : "s") + ": " + why);
    };
    tell(skipped.name_length, "name length 0 or above 40");
    tell(skipped.name_characters,
         "a name with characters other than letters, digits, '_', '.', '-' and space");
}

int run(const Options& options) {
    // Opening validates the package before anything is created on disk.
    const stfs_extract::StfsPackage package(files::path_from_utf8(options.operands[0]));
    if (options.list || options.check) tell_skipped(package);
    if (options.list) {
        for (const auto& entry : package.list_files()) {
            print_line(stdout, entry.name + '\t' + std::to_string(entry.start_block) + '\t' +
                                   std::to_string(entry.file_size) + '\t' +
                                   std::to_string(entry.path_indicator));
        }
        return 0;
    }
    if (options.check) {
        // Every file, so that one damaged file does not hide the state of the others.
        std::string first_failure;
        std::size_t failed = 0, checked = 0;
        std::vector<stfs_extract::StfsFileEntry> entries;
        for (const auto& entry : package.list_files()) {
            if (entry.file_size > 0) entries.push_back(entry);
        }
        package.check_files(entries, [&](std::size_t i, const stfs_extract::StfsDamage* damage) {
            ++checked;
            const char* verdict = "fine";
            if (damage) {
                verdict =
                    damage->fault() == stfs_extract::Fault::damaged ? "damaged" : "incomplete";
                if (failed++ == 0) first_failure = damage->what();
            }
            print_line(stdout, entries[i].name + '\t' + verdict);
        });
        if (failed == 0) return 0;
        std::fflush(stdout);
        print_line(stderr, "stfs-extract: " + std::to_string(failed) + " of " +
                               std::to_string(checked) + " files failed the check. " +
                               first_failure);
        return 1;
    }
    stfs_extract::ProgressCallback progress;
    if (options.progress) {
        progress = [](std::size_t done, std::size_t total, const std::string& name) {
            print_line(stderr, std::to_string(done) + '/' + std::to_string(total) + ' ' + name);
        };
    }
    for (const auto& name :
         package.extract_all(files::path_from_utf8(options.operands[1]), progress,
                             {.tree = options.tree, .second_copies = options.copies})) {
        print_line(stdout, name);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    stfs_extract::utf8_arguments(argc, argv);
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
