// The file helpers' system calls on POSIX systems.
#include <unistd.h>

#include <cerrno>

#include "files.h"

namespace files {

UniqueFile open_file(const std::filesystem::path& path, const char* mode) {
    return UniqueFile(std::fopen(path.c_str(), mode));
}

std::error_code sync_file(std::FILE* file) {
    if (std::fflush(file) != 0 || fsync(fileno(file)) != 0) return {errno, std::generic_category()};
    return {};
}

}  // namespace files
