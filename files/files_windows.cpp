// The file helpers' system calls on Windows: wide paths, FlushFileBuffers.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After <windows.h>, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "files.h"

namespace files {

// The mode is widened one char at a time, which keeps ASCII mode strings such as "rb" intact. The
// path goes through system_path so long paths open too.
UniqueFile open_file(const std::filesystem::path& path, const char* mode) {
    const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
    return UniqueFile(_wfopen(system_path(path).c_str(), wide_mode.c_str()));
}

UniqueFile create_new_file(const std::filesystem::path& path, std::error_code& error) {
    // CREATE_NEW fails on anything already there, a reparse point included.
    const HANDLE handle = CreateFileW(system_path(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = {static_cast<int>(GetLastError()), std::system_category()};
        return nullptr;
    }
    // After _open_osfhandle succeeds, the descriptor owns the handle. Closing it, here by _close
    // or later by fclose, also closes the handle.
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

// FlushFileBuffers needs the handle behind the CRT descriptor. fflush goes first, so buffered
// bytes are part of what gets flushed.
std::error_code sync_file(std::FILE* file) {
    if (std::fflush(file) != 0) return {errno ? errno : EIO, std::generic_category()};
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (!FlushFileBuffers(handle))
        return {static_cast<int>(GetLastError()), std::system_category()};
    return {};
}

namespace {

// Converts in two calls: one to learn the UTF-8 size, one to fill the string. An empty or negative
// length gives an empty string.
std::string utf8_of(const wchar_t* text, int length) {
    if (length <= 0) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
    return out;
}

// The system's text for `code`, its placeholders ("%1", "%2!s!") replaced by `insert`. The
// inserts are never formatted by the system: it would read arguments that nobody passed.
std::wstring system_text(DWORD code, const std::wstring& insert) {
    wchar_t* buffer = nullptr;
    // The system allocates the buffer and writes its pointer into `buffer`, which is why the
    // pointer's address is passed cast as the output. LocalFree releases it below.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    const std::wstring raw = length ? std::wstring(buffer, length) : std::wstring();
    if (buffer) LocalFree(buffer);
    std::wstring text;
    // Copies the text and handles each '%'. A '%' that ends the text is kept as it is. For
    // "%2!s!", the digits are skipped, then i jumps to the closing '!'. A format with no closing
    // '!' stops the copy.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != L'%' || i + 1 == raw.size()) {
            text += raw[i];
        } else if (raw[i + 1] >= L'1' && raw[i + 1] <= L'9') {
            i += 1;
            while (i + 1 < raw.size() && raw[i + 1] >= L'0' && raw[i + 1] <= L'9') ++i;
            if (i + 1 < raw.size() && raw[i + 1] == L'!') i = raw.find(L'!', i + 2);
            if (i == std::wstring::npos) break;
            text += insert;
        } else {
            text += raw[++i];  // "%%", "%.", "%!": the character itself
        }
    }
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    if (insert.empty()) {  // where a name stood: "for ." becomes "for."
        for (std::size_t at; (at = text.find(L" .")) != std::wstring::npos;) text.erase(at, 1);
        for (std::size_t at; (at = text.find(L"  ")) != std::wstring::npos;) text.erase(at, 1);
        while (!text.empty() && text.front() == L' ') text.erase(0, 1);
    }
    return text;
}

bool has_placeholder(DWORD code) {
    // True when rendering with a marker character and with nothing gives different text, which
    // happens where the message has a placeholder.
    return system_text(code, L"\x1") != system_text(code, L"");
}

}  // namespace

std::string describe(const std::error_code& error) {
    // The runtime's message() leaves the system's "%1" placeholders in the text.
    if (error.category() != std::system_category()) return error.message();
    const auto code = static_cast<DWORD>(error.value());
    const std::wstring text = system_text(code, L"");
    // A code the system has no text for is shown as "Error " followed by its decimal value.
    if (text.empty()) return "Error " + std::to_string(code);
    return utf8_of(text.data(), static_cast<int>(text.size()));
}

// When the system message has a placeholder, the path goes into it in place. Otherwise the plain
// description and the path are joined by with_path.
std::string describe(const std::error_code& error, const std::filesystem::path& path) {
    if (error.category() == std::system_category()) {
        const auto code = static_cast<DWORD>(error.value());
        if (has_placeholder(code)) {
            const std::wstring text = system_text(code, path.native());
            return utf8_of(text.data(), static_cast<int>(text.size()));
        }
    }
    return with_path(describe(error), path);
}

std::filesystem::path system_path(const std::filesystem::path& path) {
    // Below this length every call accepts the path as it is (folders allow 12 fewer than files).
    constexpr std::size_t PLAIN_LIMIT = MAX_PATH - 12;
    const std::wstring& text = path.native();
    // Paths already in the "\\?\" or "\\.\" form are passed on untouched, since the system does
    // not rewrite them.
    if (text.size() < PLAIN_LIMIT || text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\"))
        return path;
    // The prefix turns off the system's own clean-up: the path must be absolute, with
    // backslashes only and no "." or ".." steps, which GetFullPathNameW gives.
    std::wstring full(text.size() + MAX_PATH, L'\0');
    // When the buffer is too small, GetFullPathNameW returns the size it needs, counting the
    // terminator, and the loop retries with that size. On success it returns the length without
    // the terminator, which is always below the buffer size.
    for (;;) {
        const DWORD n =
            GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        // Where the full path cannot be worked out, the path goes back unchanged and calls may
        // fail on its length.
        if (n == 0) return path;
        if (n < full.size()) {
            full.resize(n);
            break;
        }
        full.resize(n);
    }
    // A network path "\\server\share\x" becomes "\\?\UNC\server\share\x". A drive path "C:\x"
    // becomes "\\?\C:\x".
    if (full.starts_with(L"\\\\")) return std::filesystem::path(L"\\\\?\\UNC\\" + full.substr(2));
    return std::filesystem::path(L"\\\\?\\" + full);
}

// Returns the short-name form of the path, or the long form from system_path when no short form
// can be had. The buffer loop works like the one in system_path.
std::filesystem::path short_path(const std::filesystem::path& path) {
    const auto full = system_path(path);
    std::wstring buffer(full.native().size() + 1, L'\0');
    for (;;) {
        const DWORD n =
            GetShortPathNameW(full.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return full;
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        buffer.resize(n);
    }
}

// Replaces argc and argv with UTF-8 copies of the wide command line. The static vectors keep the
// strings alive for the rest of the program. A second call rebuilds them, so argv pointers from an
// earlier call must not be kept.
void utf8_arguments(int& argc, char**& argv) {
    static std::vector<std::string> storage;
    static std::vector<char*> pointers;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return;  // keep the narrow arguments rather than none
    storage.clear();
    for (int i = 0; i < count; ++i)
        storage.push_back(utf8_of(wide[i], static_cast<int>(wcslen(wide[i]))));
    LocalFree(wide);
    pointers.clear();
    for (auto& s : storage) pointers.push_back(s.data());
    // A null pointer follows the last argument, matching argv[argc] from main.
    pointers.push_back(nullptr);
    argc = count;
    argv = pointers.data();
}

}  // namespace files

namespace files {
namespace {

// Wraps GetLastError, so it must run before any other system call that may change it.
std::error_code last_error() {
    return {static_cast<int>(GetLastError()), std::system_category()};
}

HANDLE as_handle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

ReadOnlyFile::~ReadOnlyFile() {
    if (handle_ != INVALID) CloseHandle(as_handle(handle_));
}

// The folder check comes first, so a folder reports is_a_directory rather than the error
// CreateFileW would give for it.
ReadOnlyFile ReadOnlyFile::open(const std::filesystem::path& plain, std::error_code& error) {
    const auto path = system_path(plain);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error = std::make_error_code(std::errc::is_a_directory);
        return {};
    }
    // Full sharing lets other processes write, rename or delete the file while it is held open for
    // reading.
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = last_error();
        return {};
    }
    ReadOnlyFile file;
    // The handle is stored at once, so on the early returns below the destructor of `file` closes
    // it.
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

// A position in OVERLAPPED makes ReadFile read at that offset without depending on the handle's
// current position.
std::error_code ReadOnlyFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out,
                                      std::size_t& got) const {
    got = 0;
    while (got < out.size()) {
        const std::uint64_t at = offset + got;
        OVERLAPPED position{};
        // The 64-bit offset is split into two 32-bit halves. For example, 0x100000010 gives Offset
        // 0x10 and OffsetHigh 1.
        position.Offset = static_cast<DWORD>(at);
        position.OffsetHigh = static_cast<DWORD>(at >> 32);
        // ReadFile counts in a DWORD, so each call asks for at most 1 GiB and the loop continues
        // from there.
        const auto want = static_cast<DWORD>(std::min<std::size_t>(out.size() - got, 1u << 30));
        DWORD n = 0;
        if (!ReadFile(as_handle(handle_), out.data() + got, want, &n, &position)) {
            // Reading at or past the end can fail with ERROR_HANDLE_EOF. Like a zero count, it
            // ends the loop and leaves got short.
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return last_error();
        }
        if (n == 0) break;
        got += n;
    }
    return {};
}

// No cloning is done here: both clone calls always return false.
bool clone_range(const ReadOnlyFile&, std::uint64_t, std::FILE*, std::uint64_t, std::uint64_t) {
    return false;
}

bool clone_file(const std::filesystem::path&, std::FILE*) {
    return false;
}

// Only empties the stdio buffer. There is no separate early write-back step, so durability rests
// on sync_file or sync_path.
std::error_code start_writeback(std::FILE* file) {
    if (std::fflush(file) != 0) return {errno ? errno : EIO, std::generic_category()};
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

// Folders are not flushed here, and success is always reported.
std::error_code sync_folder(const std::filesystem::path&) {
    return {};
}

}  // namespace files

namespace files {

// _fseeki64 takes a 64-bit offset, so positions past 2 GiB work.
std::error_code seek_to(std::FILE* file, std::uint64_t offset) {
    if (_fseeki64(file, static_cast<__int64>(offset), SEEK_SET) != 0)
        return {errno, std::generic_category()};
    return {};
}

}  // namespace files

namespace files {

// No file-system-wide flush is done here, so the result is always false.
bool sync_file_system(const std::filesystem::path&) {
    return false;
}

}  // namespace files

namespace files {

namespace {

// ERROR_GEN_FAILURE stands in for a zero code, so a failure never reads as success.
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
        // h_ is invalidated before closing, so the destructor cannot close the handle a second
        // time.
        const HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return CloseHandle(h) ? std::error_code() : error_from_last();
    }

  private:
    HANDLE h_;
};

// WriteFile takes a DWORD count, so the data goes out in chunks of at most 1 GiB. A call that
// writes nothing counts as io_error to keep the loop from spinning.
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
    // Pipes, consoles and character devices fail before any size is read.
    if (GetFileType(h) != FILE_TYPE_DISK) return std::make_error_code(std::errc::invalid_argument);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return error_from_last();
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return std::make_error_code(std::errc::is_a_directory);
    // The size comes from two 32-bit halves. For example, high 1 and low 5 make 4294967301 bytes.
    size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max_size) return std::make_error_code(std::errc::file_too_large);
    return {};
}

}  // namespace

std::filesystem::path copy_temporary_path(const std::filesystem::path& to) {
    // Built like the POSIX name, a dot plus the file name plus ".tmp-" and the process id, in the
    // target's folder, so the move stays on one volume.
    return to.parent_path() /
           (L"." + to.filename().native() + L".tmp-" + std::to_wstring(GetCurrentProcessId()));
}

// Same replace-by-move steps as on POSIX. No permission bits are set here, so the mode argument is
// unused.
PathError copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                              std::optional<std::filesystem::perms>) {
    // FILE_SHARE_READ alone means no other process can write to the source while it is copied.
    Handle in(CreateFileW(system_path(from).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in.valid()) return {error_from_last(), from};
    std::uint64_t size = 0;
    if (auto ec = check_regular(in.get(), static_cast<std::size_t>(-1), size)) return {ec, from};
    FILETIME written_at{};
    // Only the last-write time is copied. Creation and access times are left to the system.
    if (!GetFileTime(in.get(), nullptr, nullptr, &written_at)) return {error_from_last(), from};

    // Ours alone while we run: a file of this name is a stale one from a crash. DeleteFileW
    // removes a link itself, never its target.
    // A few characters longer than `to`: it may need the long form alone.
    const auto temp = system_path(copy_temporary_path(to));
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
    // The data is flushed before the move, so the name never points at a copy that is not on disk.
    if (!FlushFileBuffers(out.get())) return fail(error_from_last(), to);
    if (auto ec = out.close()) {
        DeleteFileW(temp.c_str());
        return {ec, to};
    }
    // Replaces a file or a link at `to` (the link itself); fails on a folder.
    if (!MoveFileExW(temp.c_str(), system_path(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const auto ec = error_from_last();
        DeleteFileW(temp.c_str());
        return {ec, to};
    }
    return {};
}

// Same steps and limits as the POSIX version. The handle check repeats the kind test on what was
// really opened.
std::error_code read_regular_file(const std::filesystem::path& plain, std::size_t max_size,
                                  std::vector<std::uint8_t>& out) {
    out.clear();
    const auto path = system_path(plain);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // A path that cannot be queried fails before any open, with the error from the query.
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

namespace files {
namespace {

struct FoundEntry {
    std::wstring name;
    DWORD attributes;
};

// The entries of a folder given in the "\\?\" form where it needs it.
std::error_code find_entries(const std::wstring& folder, std::vector<FoundEntry>& out) {
    WIN32_FIND_DATAW found{};
    // FindExInfoBasic skips looking up short names, which are not used here.
    const HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found,
                                         FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return error_from_last();
    std::error_code ec;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") out.push_back({name, found.dwFileAttributes});
    } while (FindNextFileW(find, &found));
    // A loop that ended normally leaves ERROR_NO_MORE_FILES, and any other code means the listing
    // stopped early.
    if (GetLastError() != ERROR_NO_MORE_FILES) ec = error_from_last();
    FindClose(find);
    return ec;
}

bool missing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// A plain folder has its contents removed depth first, then itself. The loop goes on after a
// failure but returns the first one. A name already gone counts as removed.
std::error_code remove_found(const std::wstring& path, DWORD attributes) {
    const bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
    // A folder link goes with RemoveDirectoryW, and takes nothing of its target with it.
    if (folder && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        std::vector<FoundEntry> inside;
        if (auto ec = find_entries(path, inside)) return ec;
        std::error_code first;
        for (const auto& entry : inside) {
            // Each nested path goes through system_path, because depth can push it past the plain
            // length limit.
            const auto inner = system_path(std::filesystem::path(path + L"\\" + entry.name));
            const auto ec = remove_found(inner.native(), entry.attributes);
            if (ec && !first) first = ec;
        }
        if (first) return first;
    }
    if (folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str())) return {};
    if (missing(GetLastError())) return {};
    return error_from_last();
}

}  // namespace

std::vector<std::filesystem::path> list_folder(const std::filesystem::path& folder,
                                               std::error_code& error) {
    std::vector<FoundEntry> found;
    error = find_entries(system_path(folder).native(), found);
    std::vector<std::filesystem::path> names;
    if (error) return names;
    // As on POSIX, only names are returned, and an error returns an empty list.
    for (auto& entry : found) names.emplace_back(std::move(entry.name));
    return names;
}

std::error_code remove_tree(const std::filesystem::path& path) {
    // Made absolute first, so the "\\?\" form that system_path may add is built from a full path.
    const std::wstring full = system_path(std::filesystem::absolute(path)).native();
    const DWORD attributes = GetFileAttributesW(full.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return missing(GetLastError()) ? std::error_code() : error_from_last();
    return remove_found(full, attributes);
}

}  // namespace files

namespace files {

std::error_code check_replaceable(const std::filesystem::path& path) {
    // What a replacing rename needs of its target: write access fails on a running program or
    // a loaded library (their images are mapped), delete access on a file open without sharing
    // it. Full sharing, so that only those refuse, not a reader passing by.
    Handle h(CreateFileW(system_path(path).c_str(), GENERIC_WRITE | DELETE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr));
    // A missing file or folder can be replaced, so it reports no error. The handle is closed when
    // h goes out of scope.
    if (!h.valid()) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
        return {static_cast<int>(code), std::system_category()};
    }
    return {};
}

// Only system codes are checked: sharing and lock violations, and a file mapped into memory.
bool means_in_use(const std::error_code& error) {
    if (error.category() != std::system_category()) return false;
    switch (error.value()) {
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_USER_MAPPED_FILE:
            return true;
        default:
            return false;
    }
}

// Non-system codes are tested against the same errno conditions as on POSIX.
bool means_unwritable(const std::error_code& error) {
    if (error.category() != std::system_category())
        return error == std::errc::read_only_file_system || error == std::errc::permission_denied ||
               error == std::errc::operation_not_permitted;
    switch (error.value()) {
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
            return true;
        default:
            return false;
    }
}

}  // namespace files

namespace files {

bool write_utf8(std::FILE* stream, std::string_view text) {
    // Output that is not a console, such as a file or pipe, gets the UTF-8 bytes as they are.
    const HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode))
        return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    if (text.empty()) return true;
    // What the stream holds goes first, so that lines keep their order.
    std::fflush(stream);
    const int size = static_cast<int>(text.size());
    // Console output goes through WriteConsoleW as UTF-16, so the text shows the same whatever the
    // console's code page. MultiByteToWideChar is called twice, first for the length.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    if (length <= 0) return false;
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    for (std::size_t done = 0; done < wide.size();) {
        DWORD written = 0;
        // Written in pieces of at most 16384 characters. Each call advances by what the console
        // reports as written, and a call that writes nothing ends with false.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 16384));
        if (!WriteConsoleW(console, wide.data() + done, chunk, &written, nullptr) || written == 0)
            return false;
        done += written;
    }
    return true;
}

}  // namespace files
