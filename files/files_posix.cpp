// The file helpers' system calls on POSIX systems.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "files.h"

namespace files {

UniqueFile open_file(const std::filesystem::path& path, const char* mode) {
    return UniqueFile(std::fopen(path.c_str(), mode));
}

UniqueFile create_new_file(const std::filesystem::path& path, std::error_code& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = {errno, std::generic_category()};
        return nullptr;
    }
    std::FILE* f = fdopen(fd, "wb");
    if (!f) {
        error = {errno, std::generic_category()};
        ::close(fd);
        return nullptr;
    }
    error.clear();
    return UniqueFile(f);
}

std::error_code sync_file(std::FILE* file) {
    if (std::fflush(file) != 0 || fsync(fileno(file)) != 0) return {errno, std::generic_category()};
    return {};
}

std::string describe(const std::error_code& error) {
    return error.message();
}

std::string describe(const std::error_code& error, const std::filesystem::path& path) {
    return error.message() + ": " + path_to_utf8(path);
}

std::filesystem::path system_path(const std::filesystem::path& path) {
    return path;
}

void utf8_arguments(int&, char**&) {}

}  // namespace files
