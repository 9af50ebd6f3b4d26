// The file helpers' system calls on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <string>

#include "files.h"

namespace files {

// Opens through the C runtime with the caller's mode string unchanged, so an empty result means
// fopen failed and errno holds the reason.
UniqueFile open_file(const std::filesystem::path& path, const char* mode) {
    return UniqueFile(std::fopen(path.c_str(), mode));
}

UniqueFile create_new_file(const std::filesystem::path& path, std::error_code& error) {
    // O_EXCL makes the call fail when anything already has this name, and O_NOFOLLOW stops a
    // symbolic link at the path being followed. 0666 is filtered by the process umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = {errno, std::generic_category()};
        return nullptr;
    }
    // Once fdopen succeeds the FILE owns the descriptor, so the descriptor is closed by hand only
    // when fdopen fails.
    std::FILE* f = fdopen(fd, "wb");
    if (!f) {
        error = {errno, std::generic_category()};
        ::close(fd);
        return nullptr;
    }
    error.clear();
    return UniqueFile(f);
}

// The stdio buffer has to reach the descriptor before fsync can push it to the device, so the two
// steps run in this order and either failure ends the call.
std::error_code sync_file(std::FILE* file) {
    if (std::fflush(file) != 0 || fsync(fileno(file)) != 0)
        return {errno ? errno : EIO, std::generic_category()};
    return {};
}

std::string describe(const std::error_code& error) {
    return error.message();
}

// On POSIX the message has no placeholder for a name, so the path is always joined by with_path.
std::string describe(const std::error_code& error, const std::filesystem::path& path) {
    return with_path(error.message(), path);
}

// POSIX takes any path length and byte sequence as it is, so both this and short_path return their
// argument unchanged.
std::filesystem::path system_path(const std::filesystem::path& path) {
    return path;
}

std::filesystem::path short_path(const std::filesystem::path& path) {
    return path;
}

// The arguments from main are left exactly as the system passed them.
void utf8_arguments(int&, char**&) {}

}  // namespace files

namespace files {
namespace {

std::error_code errno_code() {
    // errno can be 0 after a short write on some systems; never report success by accident.
    return {errno ? errno : EIO, std::generic_category()};
}

}  // namespace

// A default or failed object holds INVALID, so only a descriptor that open stored is closed.
ReadOnlyFile::~ReadOnlyFile() {
    if (handle_ != INVALID) ::close(static_cast<int>(handle_));
}

ReadOnlyFile ReadOnlyFile::open(const std::filesystem::path& path, std::error_code& error) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno_code();
        return {};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = errno_code();
        ::close(fd);
        return {};
    }
    // Only regular files pass. A folder reports is_a_directory, and sockets, devices and FIFOs get
    // not_a_regular_file.
    if (!S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? std::make_error_code(std::errc::is_a_directory)
                                    : not_a_regular_file();
        ::close(fd);
        return {};
    }
    // The size is taken from the same fstat that checked the kind, so it belongs to the file that
    // is now open.
    ReadOnlyFile file;
    file.handle_ = fd;
    file.size_ = static_cast<std::uint64_t>(st.st_size);
    error.clear();
    return file;
}

// Reads by position with pread, so the file offset never moves and calls at different offsets do
// not disturb each other.
std::error_code ReadOnlyFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out,
                                      std::size_t& got) const {
    got = 0;
    // pread may return fewer bytes than asked, so the loop keeps going. On return, got is the
    // count filled, and it is smaller than out.size() only at end of file.
    while (got < out.size()) {
        const ssize_t n = ::pread(static_cast<int>(handle_), out.data() + got, out.size() - got,
                                  static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_code();
        }
        // Zero bytes means end of file. That is not an error, and the caller sees it as got <
        // out.size().
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return {};
}

bool clone_range(const ReadOnlyFile& in, std::uint64_t in_offset, std::FILE* out,
                 std::uint64_t out_offset, std::uint64_t length) {
#ifdef FICLONERANGE
    // Bytes still waiting in out's stdio buffer must reach the file before the clone writes at
    // out_offset, or they would land afterwards and overwrite it.
    if (std::fflush(out) != 0) return false;
    file_clone_range range{};
    range.src_fd = static_cast<std::int64_t>(in.native_handle());
    range.src_offset = in_offset;
    range.src_length = length;
    range.dest_offset = out_offset;
    // FICLONERANGE shares the source's blocks in the destination without copying data. It only
    // works between files on a file system that supports it, and false reports any refusal.
    return ::ioctl(fileno(out), FICLONERANGE, &range) == 0;
#else
    static_cast<void>(in), static_cast<void>(in_offset), static_cast<void>(out);
    static_cast<void>(out_offset), static_cast<void>(length);
    return false;
#endif
}

bool clone_file(const std::filesystem::path& from, std::FILE* out) {
#ifdef FICLONE
    const int fd = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // The flush comes first for the same reason as in clone_range. FICLONE makes out's whole
    // content share the blocks of the file opened from `from`.
    const bool cloned = std::fflush(out) == 0 && ::ioctl(fileno(out), FICLONE, fd) == 0;
    ::close(fd);
    return cloned;
#else
    static_cast<void>(from), static_cast<void>(out);
    return false;
#endif
}

// Returns once writing has started, not finished. Data is only known to be on disk after a later
// sync_file or sync_path.
std::error_code start_writeback(std::FILE* file) {
    // The file's tail is still in the buffer: a full disk or a size limit shows here first.
    if (std::fflush(file) != 0) return errno_code();
#ifdef SYNC_FILE_RANGE_WRITE
    // Only a refusal of the call itself leaves nothing to report; the later fsync writes it all.
    if (::sync_file_range(fileno(file), 0, 0, SYNC_FILE_RANGE_WRITE) != 0 && errno != ENOSYS &&
        errno != EINVAL && errno != ESPIPE)
        return errno_code();
#endif
    return {};
}

std::error_code sync_path(const std::filesystem::path& path) {
    // O_NOFOLLOW makes a symbolic link at the path fail instead of syncing its target.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno_code();
    std::error_code ec;
    if (::fsync(fd) != 0) ec = errno_code();
    // A close error is reported only when fsync succeeded, so the first failure is the one
    // returned.
    if (::close(fd) != 0 && !ec) ec = errno_code();
    return ec;
}

// fsync on a folder makes its entries durable, such as a name just created or renamed into it.
std::error_code sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno_code();
    std::error_code ec;
    // Some file systems cannot flush a folder and say so; their names are as safe as they get.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) ec = errno_code();
    if (::close(fd) != 0 && !ec) ec = errno_code();
    return ec;
}

}  // namespace files

namespace files {

// fseeko takes an off_t, so offsets past 2 GiB work where off_t is 64 bits wide.
std::error_code seek_to(std::FILE* file, std::uint64_t offset) {
    if (::fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return errno_code();
    return {};
}

}  // namespace files

namespace files {

// syncfs flushes every file of the file system that holds the folder. Other systems report false
// here.
bool sync_file_system(const std::filesystem::path& folder) {
#ifdef __linux__
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::syncfs(fd) == 0;
    ::close(fd);
    return synced;
#else
    static_cast<void>(folder);
    return false;
#endif
}

}  // namespace files

namespace files {

namespace {

// Mapping errno 0 to EIO keeps a failed call from turning into a success code.
std::error_code error_from_errno() {
    return {errno ? errno : EIO, std::generic_category()};
}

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
        // fd_ is cleared before closing so that the destructor cannot close the same number a
        // second time.
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? std::error_code() : error_from_errno();
    }

  private:
    int fd_;
};

// write may accept only part of the buffer, so the loop advances past what was taken. For example,
// 1000 bytes written as 600 then 400 finish after two calls.
std::error_code write_fully(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return error_from_errno();
        }
        // A write of zero bytes would otherwise repeat forever, so it counts as an I/O error.
        if (n == 0) return std::make_error_code(std::errc::io_error);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Checks a fstat result. A folder gives is_a_directory, any other non-regular kind gives
// invalid_argument, and a size below zero or above max_size gives file_too_large.
std::error_code check_regular(const struct stat& st, std::size_t max_size) {
    if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
    if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_size)
        return std::make_error_code(std::errc::file_too_large);
    return {};
}

}  // namespace

// The temporary sits beside the target so that rename stays within one file system. For example,
// "/data/app.bin" with process 4242 gives "/data/.app.bin.tmp-4242".
std::filesystem::path copy_temporary_path(const std::filesystem::path& to) {
    return to.parent_path() / ("." + to.filename().native() + ".tmp-" + std::to_string(::getpid()));
}

// Copies into a temporary file, then renames it over `to`. Readers of `to` see either the old file
// or the whole new one. Every failure returns the error with the path it concerns, and the
// temporary is removed.
PathError copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                              std::optional<std::filesystem::perms> mode) {
    // O_NONBLOCK: a FIFO or device in the source's place fails below instead of blocking here.
    Fd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (in.get() < 0) return {error_from_errno(), from};
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return {error_from_errno(), from};
    // SIZE_MAX as the bound means any size of regular file is accepted.
    if (auto ec = check_regular(st, static_cast<std::size_t>(-1))) return {ec, from};

    // Ours alone: no other process has this number while we run, so a file of this name is a
    // stale one from a crash, removed (a link itself, never its target) before creating anew.
    const auto temp = copy_temporary_path(to);
    ::unlink(temp.c_str());
    // 0600 keeps the partial copy private until fchmod sets the final bits after the data is in.
    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return {error_from_errno(), to};
    // The lambda ignores close's own error because an earlier one is already being reported. Read
    // errors name `from`, and write errors name `to`.
    auto fail = [&](std::error_code ec, const std::filesystem::path& where) {
        out.close();
        ::unlink(temp.c_str());
        return PathError{ec, where};
    };

    // A 1 MiB buffer. Each chunk read is written in full before the next read.
    std::vector<unsigned char> buffer(std::size_t{1} << 20);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(error_from_errno(), from);
        }
        if (n == 0) break;
        if (auto ec = write_fully(out.get(), buffer.data(), static_cast<std::size_t>(n)))
            return fail(ec, to);
    }
    // Only the permission bits are kept, so setuid, setgid and sticky are dropped. A requested
    // 04755 becomes 0755; with no mode, the source's bits are used.
    const mode_t bits = mode ? static_cast<mode_t>(*mode) & 0777 : st.st_mode & 0777;
    if (::fchmod(out.get(), bits) != 0) return fail(error_from_errno(), to);
    // UTIME_OMIT leaves the access time alone, while the modification time is set to the source's,
    // with nanoseconds.
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    if (::futimens(out.get(), times) != 0) return fail(error_from_errno(), to);
    // The data is made durable before the rename, so after a crash the name does not point at a
    // file that is empty or partly written.
    if (::fsync(out.get()) != 0) return fail(error_from_errno(), to);
    if (auto ec = out.close()) {
        ::unlink(temp.c_str());
        return {ec, to};
    }
    // rename replaces an existing file at `to` in one step. A symbolic link there is itself
    // replaced, and its target is left as it was.
    if (::rename(temp.c_str(), to.c_str()) != 0) {
        const auto ec = error_from_errno();
        ::unlink(temp.c_str());
        return {ec, to};
    }
    return {};
}

// Fills out with the whole file, or leaves it empty on any error. Files larger than max_size give
// file_too_large.
std::error_code read_regular_file(const std::filesystem::path& path, std::size_t max_size,
                                  std::vector<std::uint8_t>& out) {
    out.clear();
    // The kind first, so that no device or FIFO is opened at all; then an open that cannot block
    // (O_NONBLOCK) and a check of what was really opened, in case the path changed in between.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return error_from_errno();
    if (auto ec = check_regular(st, max_size)) return ec;
    Fd in(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (in.get() < 0) return error_from_errno();
    if (::fstat(in.get(), &st) != 0) return error_from_errno();
    if (auto ec = check_regular(st, max_size)) return ec;
    // Read at most one byte past the bound: a file that grew since fstat fails too.
    const std::size_t limit = max_size < static_cast<std::size_t>(-1) ? max_size + 1 : max_size;
    // The buffer starts one byte larger than the reported size, so a file that did not change
    // reaches end of file without a second allocation. With max_size 100 and a 40-byte file, the
    // limit is 101, the buffer 41, and the reads return 40 and then 0.
    std::size_t used = 0;
    out.resize(std::min(limit, static_cast<std::size_t>(st.st_size) + 1));
    for (;;) {
        if (used == out.size()) {
            // The buffer never grows past the limit. Filling it means the file holds at least
            // max_size + 1 bytes, which the size check below rejects.
            if (out.size() >= limit) break;
            // A file that grew after fstat is read in further 64 KiB steps, up to the limit.
            out.resize(std::min(limit, out.size() + (std::size_t{1} << 16)));
        }
        const ssize_t n = ::read(in.get(), out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            const auto ec = error_from_errno();
            out.clear();
            return ec;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    // When max_size is SIZE_MAX there is no extra byte in the limit, and this check never fires.
    if (used > max_size) {
        out.clear();
        return std::make_error_code(std::errc::file_too_large);
    }
    return {};
}

}  // namespace files

namespace files {

// Returns the entry names only, not full paths, in the order the iterator yields them. Any error
// empties the list, so partial results are never returned.
std::vector<std::filesystem::path> list_folder(const std::filesystem::path& folder,
                                               std::error_code& error) {
    std::vector<std::filesystem::path> names;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error))
        names.push_back(it->path().filename());
    if (error) names.clear();
    return names;
}

// Removes files, folders and their contents. A path that does not exist is not an error for
// remove_all.
std::error_code remove_tree(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return ec;
}

}  // namespace files

namespace files {

// POSIX rename can replace a running program or open file, so nothing is ever reported here.
std::error_code check_replaceable(const std::filesystem::path&) {
    return {};
}

// Names the errno values for a busy executable or device.
bool means_in_use(const std::error_code& error) {
    return error == std::errc::text_file_busy || error == std::errc::device_or_resource_busy;
}

bool means_unwritable(const std::error_code& error) {
    return error == std::errc::read_only_file_system || error == std::errc::permission_denied ||
           error == std::errc::operation_not_permitted;
}

}  // namespace files

namespace files {

// Writes the bytes as they are. The result is true only when fwrite accepted every byte.
bool write_utf8(std::FILE* stream, std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

}  // namespace files
