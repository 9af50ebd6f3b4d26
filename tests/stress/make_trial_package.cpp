// make-trial-package OUT [--size-mb N]: the sample package (as make-sample-package writes it)
// with one more entry, named like the launcher's marker (".extracted_ok"), listed right after
// default.xex so that an extraction writes it early. Its text says it came from the package.
#include <charconv>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "files/files.h"
#include "support/stfs_builder.h"

constexpr char USAGE[] = "usage: make-trial-package OUT [--size-mb N]\n";

int main(int argc, char** argv) {
    test_support::SampleOptions options;
    const char* out = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--size-mb" && i + 1 < argc) {
            const std::string_view n = argv[++i];
            const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), options.size_mb);
            if (ec != std::errc{} || end != n.data() + n.size()) {
                std::fputs(USAGE, stderr);
                return 2;
            }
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
        auto recipe = test_support::sample_package_recipe(options);
        const std::string planted = "planted by the package\n";
        recipe.files.insert(recipe.files.begin() + 1,
                            {.name = ".extracted_ok", .bytes = {planted.begin(), planted.end()}});
        const auto bytes = test_support::build_package(recipe);
        const auto path = files::path_from_utf8(out);
        if (const auto ec = files::write_file(path, bytes))
            throw std::runtime_error(files::describe(ec, path));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make-trial-package: %s\n", error.what());
        return 1;
    }
    return 0;
}
