// The file helpers' system calls on Windows: wide paths, FlushFileBuffers.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <windows.h>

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

}  // namespace files
