// make-sample-package OUT [--size-mb N] [--files N] [--console] [--planted-marker]: writes a
// realistic sample package and prints the SHA-256 of its default.xex. --planted-marker adds an
// entry named like the launcher's marker (the interruption trials use it).
#include <openssl/evp.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "files/files.h"
#include "support/stfs_builder.h"

namespace {

constexpr char USAGE[] =
    "usage: make-sample-package OUT [--size-mb N] [--files N] [--console] [--planted-marker]\n";

bool parse_number(const char* text, std::uint64_t& out) {
    const std::string_view s(text);
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && end == s.data() + s.size();
}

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

}  // namespace

int main(int argc, char** argv) {
    test_support::SampleOptions options;
    const char* out = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::uint64_t number = 0;
        if ((arg == "--size-mb" || arg == "--files") && i + 1 < argc &&
            parse_number(argv[i + 1], number)) {
            (arg == "--size-mb" ? options.size_mb : options.extra_files) = number;
            ++i;
        } else if (arg == "--console") {
            options.console = true;
        } else if (arg == "--planted-marker") {
            options.planted_marker = true;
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
        test_support::write_sample_package(files::path_from_utf8(out), options);
        std::printf("%s\n", sha256_hex(test_support::sample_xex_bytes()).c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make-sample-package: %s\n", error.what());
        return 1;
    }
    return 0;
}
