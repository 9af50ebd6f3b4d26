// The file helpers' system calls on Windows: wide paths, FlushFileBuffers.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "files.h"

namespace files {

UniqueFile open_file(const std::filesystem::path& path, const char* mode) {
    const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
    return UniqueFile(_wfopen(path.c_str(), wide_mode.c_str()));
}

UniqueFile create_new_file(const std::filesystem::path& path, std::error_code& error) {
    // CREATE_NEW fails on anything already there, a reparse point included.
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = {static_cast<int>(GetLastError()), std::system_category()};
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | _O_WRONLY);
    if (fd < 0) {
        error = {errno, std::generic_category()};
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, "wb");
    if (!f) {
        error = {errno, std::generic_category()};
        _close(fd);
        return nullptr;
    }
    error.clear();
    return UniqueFile(f);
}

std::error_code sync_file(std::FILE* file) {
    if (std::fflush(file) != 0) return {errno, std::generic_category()};
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (!FlushFileBuffers(handle))
        return {static_cast<int>(GetLastError()), std::system_category()};
    return {};
}

namespace {

std::error_code error_from_last() {
    const DWORD code = GetLastError();
    return {static_cast<int>(code ? code : ERROR_GEN_FAILURE), std::system_category()};
}

// Closes a handle when it goes.
class Handle {
  public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (valid()) CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    std::error_code close() {
        const HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return CloseHandle(h) ? std::error_code() : error_from_last();
    }

  private:
    HANDLE h_;
};

std::error_code write_fully(HANDLE h, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(h, data, chunk, &written, nullptr)) return error_from_last();
        if (written == 0) return std::make_error_code(std::errc::io_error);
        data += written;
        size -= written;
    }
    return {};
}

// What a handle opened for reading is: a regular file of at most max_size bytes, or why not.
std::error_code check_regular(HANDLE h, std::size_t max_size, std::uint64_t& size) {
    if (GetFileType(h) != FILE_TYPE_DISK) return std::make_error_code(std::errc::invalid_argument);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return error_from_last();
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return std::make_error_code(std::errc::is_a_directory);
    size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max_size) return std::make_error_code(std::errc::file_too_large);
    return {};
}

}  // namespace

PathError copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                              std::optional<std::filesystem::perms>) {
    Handle in(CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in.valid()) return {error_from_last(), from};
    std::uint64_t size = 0;
    if (auto ec = check_regular(in.get(), static_cast<std::size_t>(-1), size)) return {ec, from};
    FILETIME written_at{};
    if (!GetFileTime(in.get(), nullptr, nullptr, &written_at)) return {error_from_last(), from};

    // Ours alone while we run: a file of this name is a stale one from a crash. DeleteFileW
    // removes a link itself, never its target.
    std::filesystem::path temp = to.parent_path();
    temp /= L"." + to.filename().native() + L".tmp-" + std::to_wstring(GetCurrentProcessId());
    DeleteFileW(temp.c_str());
    // CREATE_NEW fails on anything already there, a reparse point included.
    Handle out(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.valid()) return {error_from_last(), to};
    auto fail = [&](std::error_code ec, const std::filesystem::path& where) {
        out.close();
        DeleteFileW(temp.c_str());
        return PathError{ec, where};
    };

    std::vector<unsigned char> buffer(std::size_t{1} << 20);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
            return fail(error_from_last(), from);
        if (got == 0) break;
        if (auto ec = write_fully(out.get(), buffer.data(), got)) return fail(ec, to);
    }
    // After the last write, so that nothing moves the time on; the FILETIME keeps 100 ns steps.
    if (!SetFileTime(out.get(), nullptr, nullptr, &written_at)) return fail(error_from_last(), to);
    if (!FlushFileBuffers(out.get())) return fail(error_from_last(), to);
    if (auto ec = out.close()) {
        DeleteFileW(temp.c_str());
        return {ec, to};
    }
    // Replaces a file or a link at `to` (the link itself); fails on a folder.
    if (!MoveFileExW(temp.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const auto ec = error_from_last();
        DeleteFileW(temp.c_str());
        return {ec, to};
    }
    return {};
}

std::error_code read_regular_file(const std::filesystem::path& path, std::size_t max_size,
                                  std::vector<std::uint8_t>& out) {
    out.clear();
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return error_from_last();
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return std::make_error_code(std::errc::is_a_directory);
    Handle in(CreateFileW(path.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in.valid()) return error_from_last();
    std::uint64_t size = 0;
    if (auto ec = check_regular(in.get(), max_size, size)) return ec;
    // Read at most one byte past the bound: a file that grew since the check fails too.
    const std::size_t limit = max_size < static_cast<std::size_t>(-1) ? max_size + 1 : max_size;
    std::size_t used = 0;
    out.resize(std::min<std::size_t>(limit, static_cast<std::size_t>(size) + 1));
    for (;;) {
        if (used == out.size()) {
            if (out.size() >= limit) break;
            out.resize(std::min(limit, out.size() + (std::size_t{1} << 16)));
        }
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - used, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(in.get(), out.data() + used, want, &got, nullptr)) {
            const auto ec = error_from_last();
            out.clear();
            return ec;
        }
        if (got == 0) break;
        used += got;
    }
    out.resize(used);
    if (used > max_size) {
        out.clear();
        return std::make_error_code(std::errc::file_too_large);
    }
    return {};
}

}  // namespace files
