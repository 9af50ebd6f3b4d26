// The streaming primitives of extraction: files open for positioned reads or buffered writes,
// shared storage, and flushes to disk.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace files {

// A std::FILE that closes itself.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// The error of a failed stream or system call: errno, which can be 0 after a short write on
// some systems, so never success by accident.
inline std::error_code errno_error() {
    return {errno ? errno : EIO, std::generic_category()};
}

// Opens `path` with an fopen `mode` ("rb", "wb"), through the wide API on Windows; null on
// failure with errno set.
UniqueFile open_file(const std::filesystem::path& path, const char* mode);

// Creates `path` as a new, empty regular file open for writing ("wb"). Fails (file_exists)
// when anything is there already, a symbolic link included, which is never followed. Null with
// `error` set on failure.
UniqueFile create_new_file(const std::filesystem::path& path, std::error_code& error);

// Replaces whatever is at `path` (a file or a symbolic link, never what a link points to; a
// folder is left alone and fails) by a new, empty regular file open for writing.
UniqueFile replace_with_new_file(const std::filesystem::path& path, std::error_code& error);

// Forces the file's written bytes to disk (fflush, then fsync or FlushFileBuffers).
std::error_code sync_file(std::FILE* file);

// Moves the file's position to `offset` (past 4 GiB too), after writing out what is buffered.
std::error_code seek_to(std::FILE* file, std::uint64_t offset);

// The error a ReadOnlyFile reports for a FIFO, a device or a socket: "Not a regular file".
std::error_code not_a_regular_file();

// A regular file open for positioned reads. Opening never blocks (a FIFO fails at once) and
// accepts nothing but a regular file: a folder fails with is_a_directory, anything else with
// not_a_regular_file(). Links to a regular file are followed.
class ReadOnlyFile {
  public:
    static constexpr std::intptr_t INVALID = -1;

    ReadOnlyFile() = default;
    ~ReadOnlyFile();
    ReadOnlyFile(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // Empty (is_open() false) with `error` set on failure.
    static ReadOnlyFile open(const std::filesystem::path& path, std::error_code& error);
    // As open(), and also a whole drive given as its device (a block device; on Windows
    // \\.\PhysicalDriveN), sized as the device says. Nothing is written, locked or changed.
    static ReadOnlyFile open_file_or_drive(const std::filesystem::path& path,
                                           std::error_code& error);

    bool is_open() const { return handle_ != INVALID; }
    // The length when opened.
    std::uint64_t size() const { return size_; }
    // Reads up to out.size() bytes at `offset` into `out`; `got` is less only at the end of file.
    std::error_code read_at(std::uint64_t offset, std::span<std::uint8_t> out,
                            std::size_t& got) const;
    // The system's handle (a file descriptor, or a HANDLE on Windows).
    std::intptr_t native_handle() const { return handle_; }

    // What opening a drive found, for the platform's own code.
    struct Opened {
        std::intptr_t handle = INVALID;
        std::uint64_t size = 0;
        std::uint32_t sector = 0;
    };

  private:
    std::error_code _read_sectors(std::uint64_t offset, std::span<std::uint8_t> out,
                                  std::size_t& got) const;
    static ReadOnlyFile _open(const std::filesystem::path& path, std::error_code& error,
                              bool drives);
    std::intptr_t handle_ = INVALID;
    std::uint64_t size_ = 0;
    std::uint32_t sector_ = 0;  // a drive read in whole sectors of this size; 0: any offset
};

// Makes `length` bytes of `out` from `out_offset` share the storage of `in` from `in_offset`,
// where the file system shares extents. Offsets and length must be multiples of its block size.
// False when the system refuses (other file systems, other platforms); `out` is then unchanged.
bool clone_range(const ReadOnlyFile& in, std::uint64_t in_offset, std::FILE* out,
                 std::uint64_t out_offset, std::uint64_t length);

// Makes the empty file `out` share all the storage of the file at `from`; false when refused.
bool clone_file(const std::filesystem::path& from, std::FILE* out);

// Where a run of a file's bytes lies on its storage.
struct StoredExtent {
    std::uint64_t logical;   // in the file
    std::uint64_t physical;  // on the storage
    std::uint64_t length;
};

// The extents that hold the bytes from `offset` to `offset + length` of the file (pending writes
// written out first), in order; holes have none. Nothing where the system cannot tell, or where
// an extent there is not plain data at a known place (waiting for allocation, unwritten,
// compressed or otherwise encoded, inline): two files that report the same places for their
// bytes then hold the same bytes.
std::optional<std::vector<StoredExtent>> stored_extents(const ReadOnlyFile& file,
                                                        std::uint64_t offset, std::uint64_t length);
std::optional<std::vector<StoredExtent>> stored_extents(std::FILE* file, std::uint64_t offset,
                                                        std::uint64_t length);

// Writes out the file's buffer and starts writing its bytes to disk without waiting for them, so
// that a later sync_path finds little left to do (where the system offers no such call, only
// the buffer is written). A failure of either is returned: the file is then short.
std::error_code start_writeback(std::FILE* file);

// Forces the contents of the regular file at `path` to disk (opened anew, links not followed).
std::error_code sync_path(const std::filesystem::path& path);

// Forces a folder's entries (names created, renamed or removed in it) to disk. Windows offers
// no such flush and its file systems journal names, so there it does nothing.
std::error_code sync_folder(const std::filesystem::path& folder);

// Writes out everything the file system holding `folder` has pending, in one go (one journal
// commit where a file flush each would cost one); false where the system offers no such call.
// A hint before many sync_path calls, which then find little left to do.
bool sync_file_system(const std::filesystem::path& folder);

}  // namespace files
