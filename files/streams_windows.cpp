// The streaming primitives' system calls on Windows: wide paths, FlushFileBuffers.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "files/paths.h"
#include "files/streams.h"
#include "files/windows_system.h"

namespace files {

using detail::last_error;

namespace {

HANDLE as_handle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

UniqueFile open_file(const std::filesystem::path& path, const char* mode) {
    const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
    return UniqueFile(_wfopen(system_path(path).c_str(), wide_mode.c_str()));
}

UniqueFile create_new_file(const std::filesystem::path& path, std::error_code& error) {
    // CREATE_NEW fails on anything already there, a reparse point included.
    const HANDLE handle = CreateFileW(system_path(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = last_error();
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | _O_WRONLY);
    if (fd < 0) {
        error = errno_error();
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, "wb");
    if (!f) {
        error = errno_error();
        _close(fd);
        return nullptr;
    }
    error.clear();
    return UniqueFile(f);
}

std::error_code sync_file(std::FILE* file) {
    if (std::fflush(file) != 0) return errno_error();
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (!FlushFileBuffers(handle)) return last_error();
    return {};
}

ReadOnlyFile ReadOnlyFile::open(const std::filesystem::path& plain, std::error_code& error) {
    const auto path = system_path(plain);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error = std::make_error_code(std::errc::is_a_directory);
        return {};
    }
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = last_error();
        return {};
    }
    ReadOnlyFile file;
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
    while (got < out.size()) {
        const std::uint64_t at = offset + got;
        OVERLAPPED position{};
        position.Offset = static_cast<DWORD>(at);
        position.OffsetHigh = static_cast<DWORD>(at >> 32);
        const auto want = static_cast<DWORD>(std::min<std::size_t>(out.size() - got, 1u << 30));
        DWORD n = 0;
        if (!ReadFile(as_handle(handle_), out.data() + got, want, &n, &position)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return last_error();
        }
        if (n == 0) break;
        got += n;
    }
    return {};
}

bool clone_range(const ReadOnlyFile&, std::uint64_t, std::FILE*, std::uint64_t, std::uint64_t) {
    return false;
}

std::optional<std::vector<StoredExtent>> stored_extents(const ReadOnlyFile&, std::uint64_t,
                                                        std::uint64_t) {
    return std::nullopt;
}

std::optional<std::vector<StoredExtent>> stored_extents(std::FILE*, std::uint64_t, std::uint64_t) {
    return std::nullopt;
}

bool clone_file(const std::filesystem::path&, std::FILE*) {
    return false;
}

std::error_code start_writeback(std::FILE* file) {
    if (std::fflush(file) != 0) return errno_error();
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
    if (!CloseHandle(handle) && !ec) ec = last_error();
    return ec;
}

std::error_code sync_folder(const std::filesystem::path&) {
    return {};
}

std::error_code seek_to(std::FILE* file, std::uint64_t offset) {
    if (_fseeki64(file, static_cast<__int64>(offset), SEEK_SET) != 0) return errno_error();
    return {};
}

bool sync_file_system(const std::filesystem::path&) {
    return false;
}

}  // namespace files
