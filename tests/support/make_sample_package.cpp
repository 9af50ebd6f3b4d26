// make-sample-package OUT [--size-mb N] [--files N] [--console] [--planted-marker] [--also NAME]:
// writes a realistic sample package and prints the SHA-256 of its default.xex (--help says more).
// --planted-marker adds an entry named like the launcher's marker (the interruption trials use it).
#include <openssl/evp.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "files/files.h"
#include "support/fatx_builder.h"
#include "support/stfs_builder.h"

namespace {

constexpr char USAGE[] =
    "usage: make-sample-package OUT [--size-mb N] [--files N] [--console] [--planted-marker]\n"
    "                           [--also NAME]... [--stick | --drive] [--profiles N] [--beside N]\n";

constexpr char HELP[] =
    "Writes a sample package at OUT, laid out like a real one (default.xex, the nine required\n"
    "files, a folder entry and some more files), and prints the SHA-256 of its default.xex: the\n"
    "digest a launcher must be configured with to accept it (TESTED_XEX_SHA256).\n"
    "default.xex is always the same, so the digest is too.\n"
    "\n"
    "  --size-mb N        about N MiB of file data in all (default: a small package, ~2 MiB)\n"
    "  --files N          N files beyond default.xex and the required ones (default: 4)\n"
    "  --console          a \"CON \" package (two blocks per hash table) instead of \"LIVE\"\n"
    "  --planted-marker   one more entry, named like the launcher's extraction marker\n"
    "  --also NAME        one more small file named NAME, listed last (may be repeated)\n"
    "  --stick            OUT is a folder: a console USB stick's top, the package inside its\n"
    "                     Xbox360/Data files (sparse)\n"
    "  --drive            OUT is a console drive image (sparse, about 5 GB of holes)\n"
    "  --profiles N       on a stick or drive: a copy of the package in each of N profiles\n"
    "  --beside N         on a stick or drive: N small packages of other kinds beside it\n"
    "  -h, --help         print this help and exit\n";

// Decimal digits only, covering the whole text: "12x", "" and "-1" fail, as does a value too big
// for 64 bits.
bool parse_number(const char* text, std::uint64_t& out) {
    const std::string_view s(text);
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && end == s.data() + s.size();
}

// Lowercase hex, high nibble first, two characters a byte: 32 digest bytes make 64 characters.
std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += HEX[digest[i] >> 4];
        hex += HEX[digest[i] & 0xF];
    }
    return hex;
}

// The sample inside console storage, as the console's Storage menu lays it out.
void write_console_storage(const std::filesystem::path& out,
                           const test_support::SampleOptions& options,
                           test_support::FatxMedium medium, std::uint64_t profiles,
                           std::uint64_t beside) {
    // Built once; every profile gets the same bytes at the same path below its own profile folder.
    const auto game = test_support::build_package(test_support::sample_package_recipe(options));
    // The other layout settings keep their defaults: entry width chosen by cluster count, 16 KiB
    // clusters, no fragmentation, no deleted entries.
    test_support::FatxLayout layout{.medium = medium};
    std::uint64_t bytes = 0;
    for (std::uint64_t p = 0; p < profiles; ++p) {
        char profile[17];
        // Sixteen characters plus the terminator; the last four are the profile number from 1 in
        // uppercase hex, so p = 0 ends in "0001" and p = 10 in "000B".
        std::snprintf(profile, sizeof profile, "E00000000000%04X", static_cast<unsigned>(p + 1));
        layout.files.push_back(
            {std::string("Content/") + profile + "/584109C2/000D0000/5A8B1C2D3E4F", game});
        bytes += game.size();
    }
    // Each save holds a save.dat of 2000 pseudo-random bytes seeded by n + 100, so no two are
    // alike. It is stored as SAVE plus n in eight hex digits, e.g. SAVE0000000A for n = 10.
    for (std::uint64_t n = 0; n < beside; ++n) {
        test_support::PackageRecipe other;
        other.content_type = 0x00000001;
        other.display_name = "Saved game " + std::to_string(n + 1);
        other.title_id = 0x4D5307E6;
        other.files.push_back(
            {.name = "save.dat", .bytes = test_support::pseudo_random_bytes(2000, n + 100)});
        char name[32];
        std::snprintf(name, sizeof name, "SAVE%08X", static_cast<unsigned>(n));
        layout.files.push_back({std::string("Content/E000000000000001/4D5307E6/00000001/") + name,
                                test_support::build_package(other)});
        bytes += layout.files.back().bytes.size();
    }
    // Room for the files, their folders and a stick's worth of slack.
    layout.data_bytes = (bytes + (64ull << 20)) / (1 << 20) * (1 << 20) * 2;
    test_support::write_fatx(out, layout);
}

}  // namespace

// Options may come in any order, and the one argument not starting with '-' is OUT. A second such
// argument, an unknown option or a number that does not parse prints the usage and exits 2. Help
// exits 0, and a failure while writing exits 1.
int main(int argc, char** argv) {
    test_support::SampleOptions options;
    const char* out = nullptr;
    std::optional<test_support::FatxMedium> medium;
    std::uint64_t profiles = 1, beside = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::uint64_t number = 0;
        // A flag whose next argument is missing or not a number falls through every branch to the
        // usage error.
        if ((arg == "--size-mb" || arg == "--files") && i + 1 < argc &&
            parse_number(argv[i + 1], number)) {
            (arg == "--size-mb" ? options.size_mb : options.extra_files) = number;
            ++i;
        } else if ((arg == "--profiles" || arg == "--beside") && i + 1 < argc &&
                   parse_number(argv[i + 1], number)) {
            (arg == "--profiles" ? profiles : beside) = number;
            ++i;
        } else if (arg == "--stick" || arg == "--drive") {
            // The last of --stick and --drive wins; without either, --profiles and --beside are
            // read but unused.
            medium = arg == "--stick" ? test_support::FatxMedium::stick
                                      : test_support::FatxMedium::drive;
        } else if (arg == "--console") {
            options.console = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            std::fputs("\n", stdout);
            std::fputs(HELP, stdout);
            return 0;
        } else if (arg == "--planted-marker") {
            options.planted_marker = true;
        } else if (arg == "--also" && i + 1 < argc) {
            options.also_names.emplace_back(argv[++i]);
        } else if (!out && !arg.starts_with("-")) {
            out = argv[i];
        } else {
            std::fputs(USAGE, stderr);
            return 2;
        }
    }
    if (!out) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    try {
        // With a medium the package goes inside console storage; otherwise OUT is the package file
        // itself.
        if (medium)
            write_console_storage(files::path_from_utf8(out), options, *medium, profiles, beside);
        else
            test_support::write_sample_package(files::path_from_utf8(out), options);
        // The digest is computed from sample_xex_bytes, not read back from what was written.
        std::printf("%s\n", sha256_hex(test_support::sample_xex_bytes()).c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make-sample-package: %s\n", error.what());
        return 1;
    }
    return 0;
}
