/*
 * Creates a uniquely named folder under the system temporary directory and deletes it, with its
 * contents, when the object is destroyed.
 */
#include "support/temp_dir.h"

#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include "files/files.h"

namespace test_support {

ScopedTempDir::ScopedTempDir() {
    std::random_device seed;
    std::mt19937_64 random(seed());
    const std::filesystem::path parent = std::filesystem::temp_directory_path();
    // A failed create_directory, such as a name that already exists, just moves on to a new random
    // name; after 100 failures the constructor throws.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path candidate = parent / ("quarn-test-" + std::to_string(random()));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = std::move(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder in " + parent.string());
}

ScopedTempDir::~ScopedTempDir() {
    files::remove_tree(path_);  // also what tests made beyond 260 characters on Windows
}

}  // namespace test_support
