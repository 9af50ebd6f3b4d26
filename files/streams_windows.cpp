// The streaming primitives' system calls on Windows: wide paths, FlushFileBuffers.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "files/paths.h"
#include "files/streams.h"
#include "files/windows_system.h"
// clang-format off
#include <winioctl.h>  // after <windows.h>, whose types it takes
// clang-format on

namespace files {

using detail::last_error;

namespace {

HANDLE as_handle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

UniqueFile open_file(const std::filesystem::path& path, const char* mode) {
    // Each byte of mode becomes one wide character, which carries ASCII mode strings such as "rb"
    // over unchanged.
    const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
    return UniqueFile(_wfopen(system_path(path).c_str(), wide_mode.c_str()));
}

// Share mode 0 keeps every other opener out of the new file while this handle stays open.
UniqueFile create_new_file(const std::filesystem::path& path, std::error_code& error) {
    // CREATE_NEW fails on anything already there, a reparse point included.
    const HANDLE handle = CreateFileW(system_path(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = last_error();
        return nullptr;
    }
    // On success the descriptor owns the handle, so only _close or fclose may release it
    // afterwards; on failure the handle is still this function's and is closed directly.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | _O_WRONLY);
    if (fd < 0) {
        error = errno_error();
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, "wb");
    if (!f) {
        error = errno_error();
        // _close on the descriptor also closes the handle it took over.
        _close(fd);
        return nullptr;
    }
    error.clear();
    return UniqueFile(f);
}

std::error_code sync_file(std::FILE* file) {
    if (std::fflush(file) != 0) return errno_error();
    // FlushFileBuffers needs the OS handle behind the C runtime descriptor; the fflush above has
    // already moved the stdio buffer into it.
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (!FlushFileBuffers(handle)) return last_error();
    return {};
}

namespace {

// \\.\PhysicalDrive0 and its kin: the device namespace, taken as it is.
bool is_device_path(const std::filesystem::path& path) {
    // The prefix is tested on the caller's path before any system_path conversion, on the native
    // wide string.
    return path.native().starts_with(L"\\\\.\\");
}

// Opened with share modes that leave the system's own use of the drive alone; read only.
ReadOnlyFile::Opened open_drive(const std::filesystem::path& path, std::error_code& error) {
    const HANDLE handle =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = last_error();
        return {};
    }
    GET_LENGTH_INFORMATION length{};
    DISK_GEOMETRY geometry{};
    DWORD returned = 0;
    // The length comes from IOCTL_DISK_GET_LENGTH_INFO and the sector size from the drive
    // geometry; either call failing closes the handle and reports GetLastError.
    if (!DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length,
                         &returned, nullptr) ||
        !DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                         sizeof geometry, &returned, nullptr)) {
        error = last_error();
        CloseHandle(handle);
        return {};
    }
    const DWORD sector = geometry.BytesPerSector;
    // The sector size must be a nonzero power of two no larger than 65536: 512 passes since 512 &
    // 511 is 0, while 520 fails since 520 & 519 is 512.
    if (sector == 0 || (sector & (sector - 1)) != 0 || sector > 65536) {
        error = not_a_regular_file();
        CloseHandle(handle);
        return {};
    }
    error.clear();
    return {reinterpret_cast<std::intptr_t>(handle),
            static_cast<std::uint64_t>(length.Length.QuadPart), sector};
}

}  // namespace

ReadOnlyFile ReadOnlyFile::_open(const std::filesystem::path& plain, std::error_code& error,
                                 bool drives) {
    // Only device-namespace paths with drives allowed take this route; the nonzero sector_ it sets
    // sends every read_at to _read_sectors.
    if (drives && is_device_path(plain)) {
        const auto opened = open_drive(plain, error);
        ReadOnlyFile file;
        // On error the returned object owns no handle; open_drive has already closed its own.
        if (error) return file;
        file.handle_ = opened.handle;
        file.size_ = opened.size;
        file.sector_ = opened.sector;
        return file;
    }
    const auto path = system_path(plain);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // A folder is caught before CreateFileW so it is reported as is_a_directory; if the attributes
    // cannot be read, CreateFileW below reports the error instead.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error = std::make_error_code(std::errc::is_a_directory);
        return {};
    }
    // FILE_SHARE_DELETE as well, so others may still rename or delete the file while it is open
    // here.
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = last_error();
        return {};
    }
    ReadOnlyFile file;
    // The handle belongs to `file` before the checks below, so their early returns close it
    // through the destructor.
    file.handle_ = reinterpret_cast<std::intptr_t>(handle);
    // Devices, pipes and consoles are not disk files.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        error = not_a_regular_file();
        return {};
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle, &size)) {
        error = last_error();
        return {};
    }
    file.size_ = static_cast<std::uint64_t>(size.QuadPart);
    error.clear();
    return file;
}

ReadOnlyFile::~ReadOnlyFile() {
    if (handle_ != INVALID) CloseHandle(as_handle(handle_));
}

std::error_code ReadOnlyFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out,
                                      std::size_t& got) const {
    got = 0;
    if (sector_ != 0) return _read_sectors(offset, out, got);
    while (got < out.size()) {
        const std::uint64_t at = offset + got;
        OVERLAPPED position{};
        position.Offset = static_cast<DWORD>(at);
        // The OVERLAPPED offset positions each read, so no seek is needed between them.
        position.OffsetHigh = static_cast<DWORD>(at >> 32);
        // ReadFile takes a DWORD length, so each call asks for at most 1 GiB and the loop
        // continues until out is full.
        const auto want = static_cast<DWORD>(std::min<std::size_t>(out.size() - got, 1u << 30));
        DWORD n = 0;
        if (!ReadFile(as_handle(handle_), out.data() + got, want, &n, &position)) {
            // Reading at or past the end can fail with ERROR_HANDLE_EOF; that ends the loop as a
            // short read, not an error.
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return last_error();
        }
        if (n == 0) break;
        got += n;
    }
    return {};
}

// A drive takes only whole sectors at sector offsets: each piece goes through an aligned buffer.
std::error_code ReadOnlyFile::_read_sectors(std::uint64_t offset, std::span<std::uint8_t> out,
                                            std::size_t& got) const {
    constexpr std::size_t CHUNK = 1 << 20;
    const std::size_t room = CHUNK + sector_;
    struct Free {
        void operator()(void* p) const { VirtualFree(p, 0, MEM_RELEASE); }
    };
    // Page-aligned, which every sector size divides.
    const std::unique_ptr<void, Free> buffer(
        VirtualAlloc(nullptr, room, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    // Allocation failure is reported as not_enough_memory; otherwise Free releases the buffer on
    // every return path.
    if (!buffer) return std::make_error_code(std::errc::not_enough_memory);
    auto* bytes = static_cast<std::uint8_t*>(buffer.get());
    // The loop also stops at size_, so a read past the device's end returns success with a short
    // got.
    while (got < out.size() && offset + got < size_) {
        const std::uint64_t at = offset + got;
        // start rounds at down to a sector; end rounds the wanted end up, capped one CHUNK past
        // start and at the device length rounded up. With sector_ 512, offset 1000 and 100 bytes
        // wanted: start 512, want_end 1100, end 1536, so 1024 bytes are read and buffer bytes 488
        // to 587 are copied out.
        const std::uint64_t start = at / sector_ * sector_;
        const std::uint64_t want_end = std::min<std::uint64_t>(at + (out.size() - got), size_);
        std::uint64_t end =
            std::min<std::uint64_t>((want_end + sector_ - 1) / sector_ * sector_, start + CHUNK);
        end = std::min<std::uint64_t>(end, (size_ + sector_ - 1) / sector_ * sector_);
        OVERLAPPED position{};
        position.Offset = static_cast<DWORD>(start);
        position.OffsetHigh = static_cast<DWORD>(start >> 32);
        DWORD n = 0;
        if (!ReadFile(as_handle(handle_), bytes, static_cast<DWORD>(end - start), &n, &position)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return last_error();
        }
        // The read stopped before reaching `at`, so nothing usable came back.
        if (n <= at - start) break;
        const std::size_t take = static_cast<std::size_t>(
            std::min<std::uint64_t>({n - (at - start), want_end - at, out.size() - got}));
        std::memcpy(out.data() + got, bytes + (at - start), take);
        got += take;
    }
    return {};
}

// No range cloning on Windows: always false.
bool clone_range(const ReadOnlyFile&, std::uint64_t, std::FILE*, std::uint64_t, std::uint64_t) {
    return false;
}

std::optional<std::vector<StoredExtent>> stored_extents(const ReadOnlyFile&, std::uint64_t,
                                                        std::uint64_t) {
    // No extent map on this platform, for either kind of file.
    return std::nullopt;
}

std::optional<std::vector<StoredExtent>> stored_extents(std::FILE*, std::uint64_t, std::uint64_t) {
    return std::nullopt;
}

bool clone_file(const std::filesystem::path&, std::FILE*) {
    // Whole-file cloning is not attempted on Windows: always false.
    return false;
}

std::error_code start_writeback(std::FILE* file) {
    if (std::fflush(file) != 0) return errno_error();
    // Only the stdio buffer is flushed; no early write-back is started.
    return {};
}

std::error_code sync_path(const std::filesystem::path& path) {
    // FlushFileBuffers needs write access; FILE_FLAG_OPEN_REPARSE_POINT keeps links unfollowed.
    const HANDLE handle =
        CreateFileW(system_path(path).c_str(), GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_error();
    std::error_code ec;
    if (!FlushFileBuffers(handle)) ec = last_error();
    // The close error counts only when flushing succeeded.
    if (!CloseHandle(handle) && !ec) ec = last_error();
    return ec;
}

std::error_code sync_folder(const std::filesystem::path&) {
    // Folders are not flushed on Windows; success is returned at once.
    return {};
}

std::error_code seek_to(std::FILE* file, std::uint64_t offset) {
    // _fseeki64 takes a 64-bit offset, so positions beyond long's range reach the file.
    if (_fseeki64(file, static_cast<__int64>(offset), SEEK_SET) != 0) return errno_error();
    return {};
}

bool sync_file_system(const std::filesystem::path&) {
    // No file-system-wide sync on Windows: always false.
    return false;
}

}  // namespace files
