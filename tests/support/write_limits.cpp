/*
 * Test fixtures that make writes fail. One is a small tmpfs mounted over a folder, which can be
 * filled until only a given number of bytes stay free. The other lowers this process's file size
 * limit and ignores SIGXFSZ. Each destructor undoes its change.
 */
#include "write_limits.h"

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

#include "files/files.h"
#include "support/file_io.h"

namespace test_support {

SmallFileSystem::SmallFileSystem(const std::filesystem::path& at, std::uint64_t size) : path_(at) {
    std::filesystem::create_directories(at);
    const std::string options = "size=" + std::to_string(size);
    // If mount fails, mounted_ stays false and the destructor does not unmount; later writes then
    // land in the plain folder.
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallFileSystem::~SmallFileSystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

void SmallFileSystem::fill(const std::filesystem::path& filler, std::uint64_t free_bytes) const {
    struct statvfs st {};
    if (::statvfs(path_.c_str(), &st) != 0) throw std::runtime_error("statvfs failed");
    // Free space for an unprivileged writer is f_bavail blocks of f_frsize bytes each.
    const std::uint64_t available = std::uint64_t{st.f_bavail} * st.f_frsize;
    if (available < free_bytes) throw std::runtime_error("the file system is fuller already");
    const std::vector<std::uint8_t> bytes(available - free_bytes, 'f');
    if (const auto ec = test_support::write_file(filler, bytes))
        throw std::runtime_error(files::describe(ec, filler));
}

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the test
    // process.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit lower{static_cast<rlim_t>(bytes), old_.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &lower) != 0) throw std::runtime_error("setrlimit failed");
}

FileSizeLimit::~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
}

}  // namespace test_support
