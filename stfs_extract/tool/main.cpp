// stfs-extract: lists or extracts the files of an Xbox 360 STFS package, on its own or inside
// the console's storage (a USB stick's Xbox360 folder, a drive image, a copied folder).
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.h"
#include "fatx/console_storage.h"
#include "files/files.h"
#include "stfs_extract/stfs_package.h"

namespace {

constexpr char USAGE[] =
    "usage: stfs-extract [--progress] [--tree] [--copies FOLDER=NAME,...] [--package INNER_PATH]\n"
    "                    SOURCE OUTDIR |\n"
    "       stfs-extract [--package INNER_PATH] (--list | --check) SOURCE |\n"
    "       stfs-extract --find SOURCE\n"
    "  SOURCE is a package, a console USB stick (its Xbox360 folder or a DataNNNN file), a\n"
    "  console drive image or a folder; --package picks one of its packages by the path that\n"
    "  --find prints (needed when it holds more than one)\n"
    "  --copies writes a second copy of each named file into OUTDIR/FOLDER\n";

struct Options {
    bool list = false;
    bool check = false;
    bool progress = false;
    bool tree = false;
    bool find = false;
    std::optional<std::string> package;
    stfs_extract::SecondCopies copies;
    std::vector<std::string> operands;
};

// "FOLDER=NAME,NAME": listing names hold neither '=' nor ','. False when malformed.
bool parse_copies(std::string_view text, stfs_extract::SecondCopies& copies) {
    // Splits "FOLDER=NAME,NAME,..." at the first '=' and then at each ','. For example,
    // "Saves=a.sav,b.sav" gives folder "Saves" and names {"a.sav", "b.sav"}. A missing '=', an
    // empty folder, or an empty name fails. That covers "=a", "Saves=", "Saves=a,,b" and the
    // trailing comma of "Saves=a,".
    const auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0 || equals + 1 == text.size()) return false;
    copies.folder = std::string(text.substr(0, equals));
    for (std::string_view rest = text.substr(equals + 1);;) {
        const auto comma = rest.find(',');
        // With no comma left, substr(0, npos) takes the whole rest as the last name.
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
        // An empty argument, a lone "-", and everything after "--" are operands rather than
        // options.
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
        } else if (arg == "--find") {
            options.find = true;
        } else if (arg == "--package") {
            // A missing value or a second --package is a usage error.
            if (++i == argc || options.package) return false;
            options.package = argv[i];
        } else if (arg == "--copies") {
            // A second --copies is rejected, since the first leaves copies.folder non-empty.
            if (++i == argc || !options.copies.folder.empty() ||
                !parse_copies(argv[i], options.copies))
                return false;
        } else {
            return false;
        }
    }
    // --find takes exactly SOURCE and no other option.
    if (options.find)
        return !options.list && !options.check && !options.progress && !options.tree &&
               !options.package && options.copies.folder.empty() && options.operands.size() == 1;
    // --list and --check exclude each other and the extraction options but accept --package. They
    // also take only SOURCE.
    if (options.list || options.check)
        return !(options.list && options.check) && !options.progress && !options.tree &&
               options.copies.folder.empty() && options.operands.size() == 1;
    // Extraction needs SOURCE and OUTDIR.
    return options.operands.size() == 2;
}

// Names are UTF-8; a Windows console gets them as its own wide text.
void print_line(std::FILE* stream, const std::string& line) {
    files::write_utf8(stream, line + '\n');
}

// Says on stderr how many listing records were left out and why, so that none goes unnoticed.
void tell_skipped(const stfs_extract::StfsPackage& package) {
    // Only nonzero counts print. A count of 1 reads "1 listing record", and 3 reads "3 listing
    // records".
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

// Eight upper-case hex digits, zero-padded, plus the terminator fill the 9 bytes. For example,
// 0xD0000 becomes "000D0000".
std::string hex8(std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

// Prints one tab-separated line per package: inner path, content type, title id, size and display
// name. A package with a problem goes to stderr and sets status 1, but the rest are still listed.
int find(const std::string& source) {
    const auto findings = fatx::find_packages(files::path_from_utf8(source));
    int status = 0;
    for (const auto& found : findings.packages) {
        if (!found.problem.empty()) {
            // Flushing stdout first keeps the lines already listed ahead of the problem when both
            // streams share a terminal.
            std::fflush(stdout);
            print_line(stderr, "stfs-extract: " + found.problem);
            status = 1;
            continue;
        }
        print_line(stdout, found.inner_path + '\t' + hex8(found.summary.content_type) + '\t' +
                               hex8(found.summary.title_id) + '\t' +
                               std::to_string(found.summary.size) + '\t' +
                               found.summary.display_name);
    }
    return status;
}

// The package that SOURCE (and --package) names; nothing is written before it opens.
stfs_extract::StfsPackage open_source(const Options& options) {
    const std::string& source = options.operands[0];
    const auto path = files::path_from_utf8(source);
    const auto findings = fatx::find_packages(path);
    // A file that is no console storage: the reader says what it is, as it always did.
    if (findings.place == fatx::Place::package_file) {
        if (options.package && findings.packages.size() == 1 &&
            *options.package != findings.packages[0].inner_path)
            throw stfs_extract::StfsError("no package “" + *options.package + "” in " + source);
        return stfs_extract::StfsPackage(path);
    }
    const fatx::FoundPackage* chosen = nullptr;
    if (options.package) {
        // The loop does not stop at a match, so if inner paths repeated, the last one would win.
        for (const auto& found : findings.packages)
            if (found.inner_path == *options.package) chosen = &found;
        if (!chosen)
            throw stfs_extract::StfsError("no package “" + *options.package + "” in " + source +
                                          " (--find lists them)");
    } else if (findings.packages.size() == 1) {
        chosen = &findings.packages[0];
    } else if (findings.packages.empty()) {
        throw stfs_extract::StfsError("no package found in " + source);
    } else {
        throw stfs_extract::StfsError(source + " holds " +
                                      std::to_string(findings.packages.size()) +
                                      " packages: choose one with --package (--find lists them)");
    }
    return stfs_extract::StfsPackage(chosen->path_text, fatx::open_found(*chosen));
}

int run(const Options& options) {
    // --find opens no package and never reaches the checks below.
    if (options.find) return find(options.operands[0]);
    // Opening validates the package before anything is created on disk.
    const stfs_extract::StfsPackage package = open_source(options);
    if (options.find)
        return !options.list && !options.check && !options.progress && !options.tree &&
               !options.package && options.copies.folder.empty() && options.operands.size() == 1;
    // Skipped-record reports go to stderr only for --list and --check.
    if (options.list || options.check) tell_skipped(package);
    if (options.list) {
        // One tab-separated line per entry: name, start block, size and path indicator.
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
        // Zero-size files are neither checked nor printed. The callback's index i refers to this
        // filtered vector, not to list_files().
        for (const auto& entry : package.list_files()) {
            if (entry.file_size > 0) entries.push_back(entry);
        }
        package.check_files(entries, [&](std::size_t i, const stfs_extract::StfsDamage* damage) {
            ++checked;
            const char* verdict = "fine";
            if (damage) {
                verdict =
                    damage->fault() == stfs_extract::Fault::damaged ? "damaged" : "incomplete";
                // Only the first failure's message is kept for the summary; later ones only count.
                if (failed++ == 0) first_failure = damage->what();
            }
            print_line(stdout, entries[i].name + '\t' + verdict);
        });
        if (failed == 0) return 0;
        std::fflush(stdout);
        // For example, "2 of 10 files failed the check. " followed by the first message. Exit
        // status 1 follows.
        print_line(stderr, "stfs-extract: " + std::to_string(failed) + " of " +
                               std::to_string(checked) + " files failed the check. " +
                               first_failure);
        return 1;
    }
    stfs_extract::ProgressCallback progress;
    if (options.progress) {
        // Progress goes to stderr as "done/total name", for example "3/10 save.dat", so stdout
        // holds only the extracted names.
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
    // Must run before parse so that options and paths are UTF-8 on Windows too.
    stfs_extract::utf8_arguments(argc, argv);
    // --help or -h counts only as the sole argument. Anywhere else parse rejects it, printing
    // usage on stderr with status 2.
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
    // A stdout write failure, such as a full disk or a closed pipe, surfaces only here, and it
    // turns a successful run into status 1.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        print_line(stderr, "stfs-extract: cannot write to standard output");
        return 1;
    }
    return status;
}
