// The streaming primitives' system calls on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files/streams.h"

namespace files {

// The mode string goes to fopen unchanged; a null UniqueFile means failure, with errno as fopen
// left it.
UniqueFile open_file(const std::filesystem::path& path, const char* mode) {
    return UniqueFile(std::fopen(path.c_str(), mode));
}

UniqueFile create_new_file(const std::filesystem::path& path, std::error_code& error) {
    // O_CREAT with O_EXCL fails on any existing name, a symlink included, so a returned file is
    // always newly made; 0666 is narrowed by the process umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = errno_error();
        return nullptr;
    }
    std::FILE* f = fdopen(fd, "wb");
    // On success the FILE owns fd and closes it with itself; on failure fd is still this
    // function's to close.
    if (!f) {
        error = errno_error();
        ::close(fd);
        return nullptr;
    }
    error.clear();
    return UniqueFile(f);
}

std::error_code sync_file(std::FILE* file) {
    // The stdio buffer must reach the kernel before fsync, or its bytes would miss the sync;
    // whichever step fails supplies errno.
    if (std::fflush(file) != 0 || fsync(fileno(file)) != 0) return errno_error();
    return {};
}

ReadOnlyFile::~ReadOnlyFile() {
    // handle_ holds the descriptor widened to the handle type; INVALID marks an object that owns
    // none, such as the empty ones _open returns on failure.
    if (handle_ != INVALID) ::close(static_cast<int>(handle_));
}

namespace {

// A block device's length; lseek to the end where the ioctl is not there.
bool device_size(int fd, std::uint64_t& size) {
#ifdef BLKGETSIZE64
    // BLKGETSIZE64 gives the device length in bytes; when it is not defined or fails, the offset
    // lseek returns at the end serves as the length.
    if (::ioctl(fd, BLKGETSIZE64, &size) == 0) return true;
#endif
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return false;
    size = static_cast<std::uint64_t>(end);
    return true;
}

}  // namespace

ReadOnlyFile ReadOnlyFile::_open(const std::filesystem::path& path, std::error_code& error,
                                 bool drives) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno_error();
        return {};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = errno_error();
        ::close(fd);
        return {};
    }
    // Block devices pass only when the caller allows drives; their length then comes from
    // device_size, which replaces st_size below.
    const bool drive = drives && S_ISBLK(st.st_mode);
    if (!S_ISREG(st.st_mode) && !drive) {
        error = S_ISDIR(st.st_mode) ? std::make_error_code(std::errc::is_a_directory)
                                    : not_a_regular_file();
        ::close(fd);
        return {};
    }
    ReadOnlyFile file;
    file.handle_ = fd;
    // From here `file` owns fd, so the failure return below closes it through the destructor.
    file.size_ = static_cast<std::uint64_t>(st.st_size);
    if (drive && !device_size(fd, file.size_)) {
        error = errno_error();
        return {};
    }
    error.clear();
    return file;
}

std::error_code ReadOnlyFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out,
                                      std::size_t& got) const {
    got = 0;
    // pread leaves the descriptor's offset alone, so this const method needs no shared position;
    // the loop refills short reads, retries EINTR, and at end of file (n == 0) returns success
    // with got below out.size().
    while (got < out.size()) {
        const ssize_t n = ::pread(static_cast<int>(handle_), out.data() + got, out.size() - got,
                                  static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error();
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return {};
}

bool clone_range(const ReadOnlyFile& in, std::uint64_t in_offset, std::FILE* out,
                 std::uint64_t out_offset, std::uint64_t length) {
#ifdef FICLONERANGE
    // Bytes still in the stdio buffer of `out` are flushed first so they reach the file before the
    // kernel shares the range into it.
    if (std::fflush(out) != 0) return false;
    file_clone_range range{};
    range.src_fd = static_cast<std::int64_t>(in.native_handle());
    range.src_offset = in_offset;
    range.src_length = length;
    range.dest_offset = out_offset;
    // false on any ioctl failure, such as a file system that cannot share blocks or offsets not
    // aligned to its block size.
    return ::ioctl(fileno(out), FICLONERANGE, &range) == 0;
#else
    // Without FICLONERANGE no range is ever cloned.
    static_cast<void>(in), static_cast<void>(in_offset), static_cast<void>(out);
    static_cast<void>(out_offset), static_cast<void>(length);
    return false;
#endif
}

namespace {

std::optional<std::vector<StoredExtent>> extents_of(int fd, std::uint64_t offset,
                                                    std::uint64_t length) {
#ifdef FS_IOC_FIEMAP
    constexpr std::uint32_t COUNT = 256;
    // Only these leave each byte at a known place whose contents are what the file reads.
    constexpr std::uint32_t PLAIN =
        FIEMAP_EXTENT_LAST | FIEMAP_EXTENT_MERGED | FIEMAP_EXTENT_SHARED;
    std::vector<std::uint8_t> space(sizeof(fiemap) + COUNT * sizeof(fiemap_extent));
    std::vector<StoredExtent> out;
    // at marks the first byte not yet covered; each round asks for [at, end) and moves at to the
    // furthest extent end seen, so more than COUNT extents continue in the next round. With offset
    // 0 and length 1 MiB, a first answer ending at 400 KiB leads to a second call from 400 KiB.
    const std::uint64_t end = offset + length;
    std::uint64_t at = offset;
    while (at < end) {
        // The buffer is cleared each round because the kernel fills the header counts and the
        // extents in place.
        std::memset(space.data(), 0, space.size());
        auto* map = reinterpret_cast<fiemap*>(space.data());
        map->fm_start = at;
        map->fm_length = end - at;
        // FIEMAP_FLAG_SYNC has the kernel write dirty data first, so bytes not yet allocated get
        // their final places before being mapped.
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = COUNT;
        // A file system without FIEMAP, or any ioctl error, gives nullopt rather than a partial
        // list.
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return std::nullopt;
        // No extents left in the range: the rest is a hole, or the file ends before `end`.
        if (map->fm_mapped_extents == 0) break;
        bool last = false;
        for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& e = map->fm_extents[i];
            // A single extent with any flag outside PLAIN discards the whole answer, not just that
            // extent.
            if ((e.fe_flags & ~PLAIN) != 0) return std::nullopt;
            out.push_back({e.fe_logical, e.fe_physical, e.fe_length});
            at = std::max<std::uint64_t>(at, e.fe_logical + e.fe_length);
            last = (e.fe_flags & FIEMAP_EXTENT_LAST) != 0;
        }
        // FIEMAP_EXTENT_LAST on the final extent ends the walk even while at is still below end.
        if (last) break;
    }
    return out;
#else
    static_cast<void>(fd), static_cast<void>(offset), static_cast<void>(length);
    return std::nullopt;
#endif
}

}  // namespace

std::optional<std::vector<StoredExtent>> stored_extents(const ReadOnlyFile& file,
                                                        std::uint64_t offset,
                                                        std::uint64_t length) {
    // ReadOnlyFile reads through pread with no buffer of its own, so nothing needs flushing before
    // the map.
    return extents_of(static_cast<int>(file.native_handle()), offset, length);
}

std::optional<std::vector<StoredExtent>> stored_extents(std::FILE* file, std::uint64_t offset,
                                                        std::uint64_t length) {
    // Bytes still in the stdio buffer have no place on disk yet; flushing first makes the map
    // cover everything written so far.
    if (std::fflush(file) != 0) return std::nullopt;
    return extents_of(fileno(file), offset, length);
}

bool clone_file(const std::filesystem::path& from, std::FILE* out) {
#ifdef FICLONE
    const int fd = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // out is flushed before FICLONE makes its file share all of fd's data; fd is closed whatever
    // the outcome.
    const bool cloned = std::fflush(out) == 0 && ::ioctl(fileno(out), FICLONE, fd) == 0;
    ::close(fd);
    return cloned;
#else
    static_cast<void>(from), static_cast<void>(out);
    return false;
#endif
}

std::error_code start_writeback(std::FILE* file) {
    // The file's tail is still in the buffer: a full disk or a size limit shows here first.
    if (std::fflush(file) != 0) return errno_error();
#ifdef SYNC_FILE_RANGE_WRITE
    // Only a refusal of the call itself leaves nothing to report; the later fsync writes it all.
    if (::sync_file_range(fileno(file), 0, 0, SYNC_FILE_RANGE_WRITE) != 0 && errno != ENOSYS &&
        errno != EINVAL && errno != ESPIPE)
        return errno_error();
#endif
    return {};
}

std::error_code sync_path(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno_error();
    std::error_code ec;
    if (::fsync(fd) != 0) ec = errno_error();
    // A close error is reported only when fsync succeeded, so the first failure is the one
    // returned.
    if (::close(fd) != 0 && !ec) ec = errno_error();
    return ec;
}

std::error_code sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno_error();
    std::error_code ec;
    // Some file systems cannot flush a folder and say so; their names are as safe as they get.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) ec = errno_error();
    if (::close(fd) != 0 && !ec) ec = errno_error();
    return ec;
}

std::error_code seek_to(std::FILE* file, std::uint64_t offset) {
    // fseeko takes an off_t rather than a long, so offsets beyond long's range can reach it.
    if (::fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return errno_error();
    return {};
}

bool sync_file_system(const std::filesystem::path& folder) {
#ifdef __linux__
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // syncfs flushes the whole file system that holds `folder`; false when it fails, when the
    // folder cannot be opened, or off Linux.
    const bool synced = ::syncfs(fd) == 0;
    ::close(fd);
    return synced;
#else
    static_cast<void>(folder);
    return false;
#endif
}

}  // namespace files
