// The whole-file operations' system calls on POSIX systems.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "files/operations.h"
#include "files/streams.h"

namespace files {

namespace {

// Closes a descriptor when it goes.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports what close says (a delayed write error shows here).
    std::error_code close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? std::error_code() : errno_error();
    }

  private:
    int fd_;
};

std::error_code write_fully(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error();
        }
        if (n == 0) return std::make_error_code(std::errc::io_error);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code check_regular(const struct stat& st, std::size_t max_size) {
    if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
    if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_size)
        return std::make_error_code(std::errc::file_too_large);
    return {};
}

}  // namespace

std::error_code free_space(const std::filesystem::path& path, std::uint64_t& available) {
    std::error_code ec;
    const auto space = std::filesystem::space(path, ec);
    available = ec ? 0 : space.available;
    return ec;
}

bool is_link_quietly(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::error_code rename_entry(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return errno_error();
    return {};
}

std::error_code exchange_entries(const std::filesystem::path& a, const std::filesystem::path& b) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
    // EINVAL: the file system cannot exchange; ENOSYS: the kernel predates the call.
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
        return std::make_error_code(std::errc::operation_not_supported);
    return errno_error();
#else
    static_cast<void>(a);
    static_cast<void>(b);
    return std::make_error_code(std::errc::operation_not_supported);
#endif
}

bool is_executable_quietly(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::filesystem::path copy_temporary_path(const std::filesystem::path& to) {
    return to.parent_path() / ("." + to.filename().native() + ".tmp-" + std::to_string(::getpid()));
}

PathError copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                              std::optional<std::filesystem::perms> mode) {
    // O_NONBLOCK: a FIFO or device in the source's place fails below instead of blocking here.
    Fd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (in.get() < 0) return {errno_error(), from};
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return {errno_error(), from};
    if (auto ec = check_regular(st, static_cast<std::size_t>(-1))) return {ec, from};

    // Ours alone: no other process has this number while we run, so a file of this name is a
    // stale one from a crash, removed (a link itself, never its target) before creating anew.
    const auto temp = copy_temporary_path(to);
    ::unlink(temp.c_str());
    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return {errno_error(), to};
    auto fail = [&](std::error_code ec, const std::filesystem::path& where) {
        out.close();
        ::unlink(temp.c_str());
        return PathError{ec, where};
    };

    std::vector<unsigned char> buffer(std::size_t{1} << 20);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_error(), from);
        }
        if (n == 0) break;
        if (auto ec = write_fully(out.get(), buffer.data(), static_cast<std::size_t>(n)))
            return fail(ec, to);
    }
    const mode_t bits = mode ? static_cast<mode_t>(*mode) & 0777 : st.st_mode & 0777;
    if (::fchmod(out.get(), bits) != 0) return fail(errno_error(), to);
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    if (::futimens(out.get(), times) != 0) return fail(errno_error(), to);
    if (::fsync(out.get()) != 0) return fail(errno_error(), to);
    if (auto ec = out.close()) {
        ::unlink(temp.c_str());
        return {ec, to};
    }
    if (::rename(temp.c_str(), to.c_str()) != 0) {
        const auto ec = errno_error();
        ::unlink(temp.c_str());
        return {ec, to};
    }
    return {};
}

std::error_code read_regular_file(const std::filesystem::path& path, std::size_t max_size,
                                  std::vector<std::uint8_t>& out) {
    out.clear();
    // The kind first, so that no device or FIFO is opened at all; then an open that cannot block
    // (O_NONBLOCK) and a check of what was really opened, in case the path changed in between.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno_error();
    if (auto ec = check_regular(st, max_size)) return ec;
    Fd in(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (in.get() < 0) return errno_error();
    if (::fstat(in.get(), &st) != 0) return errno_error();
    if (auto ec = check_regular(st, max_size)) return ec;
    // Read at most one byte past the bound: a file that grew since fstat fails too.
    const std::size_t limit = max_size < static_cast<std::size_t>(-1) ? max_size + 1 : max_size;
    std::size_t used = 0;
    out.resize(std::min(limit, static_cast<std::size_t>(st.st_size) + 1));
    for (;;) {
        if (used == out.size()) {
            if (out.size() >= limit) break;
            out.resize(std::min(limit, out.size() + (std::size_t{1} << 16)));
        }
        const ssize_t n = ::read(in.get(), out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            const auto ec = errno_error();
            out.clear();
            return ec;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    if (used > max_size) {
        out.clear();
        return std::make_error_code(std::errc::file_too_large);
    }
    return {};
}

std::vector<std::filesystem::path> list_folder(const std::filesystem::path& folder,
                                               std::error_code& error) {
    std::vector<std::filesystem::path> names;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error))
        names.push_back(it->path().filename());
    if (error) names.clear();
    return names;
}

std::error_code remove_tree(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return ec;
}

std::error_code check_replaceable(const std::filesystem::path&) {
    return {};
}

bool means_in_use(const std::error_code& error) {
    return error == std::errc::text_file_busy || error == std::errc::device_or_resource_busy;
}

bool means_unwritable(const std::error_code& error) {
    return error == std::errc::read_only_file_system || error == std::errc::permission_denied ||
           error == std::errc::operation_not_permitted;
}

bool means_read_only_volume(const std::error_code& error) {
    return error == std::errc::read_only_file_system;
}

bool means_folder_in_use(const std::error_code& error) {
    return means_in_use(error);
}

FileLock lock_file(const std::filesystem::path& path) {
    FileLock lock;
    // Anything but a regular file there is refused before it is opened (a device is never
    // opened at all). Then no O_TRUNC; O_NOFOLLOW refuses a link; O_NONBLOCK keeps a FIFO put
    // there in between from blocking the open, and fstat refuses it.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        lock.outcome = FileLock::Outcome::not_a_file;
        lock.error = std::make_error_code(std::errc::invalid_argument);
        return lock;
    }
    const int fd = ::open(path.c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int err = errno;
        lock.outcome = err == ELOOP || err == EISDIR ? FileLock::Outcome::not_a_file
                                                     : FileLock::Outcome::failed;
        lock.error = {err, std::generic_category()};
        return lock;
    }
    if (::fstat(fd, &st) != 0) {
        lock.error = {errno, std::generic_category()};
        ::close(fd);
        return lock;
    }
    if (!S_ISREG(st.st_mode)) {
        lock.outcome = FileLock::Outcome::not_a_file;
        lock.error = std::make_error_code(std::errc::invalid_argument);
        ::close(fd);
        return lock;
    }
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        lock.outcome = err == EWOULDBLOCK ? FileLock::Outcome::busy : FileLock::Outcome::failed;
        lock.error = {err, std::generic_category()};
        ::close(fd);
        return lock;
    }
    lock.outcome = FileLock::Outcome::held;
    lock.handle = fd;
    return lock;
}

void unlock_file(std::intptr_t handle) {
    if (handle < 0) return;
    const int fd = static_cast<int>(handle);
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

}  // namespace files
