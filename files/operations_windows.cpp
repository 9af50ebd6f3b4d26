// The whole-file operations' system calls on Windows: wide paths at any length, handles.
#include <algorithm>
#include <atomic>
#include <bit>
#include <string>
#include <thread>
#include <vector>

#include "files/operations.h"
#include "files/paths.h"
#include "files/windows_system.h"

namespace files {

using detail::last_error;

namespace {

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
        return CloseHandle(h) ? std::error_code() : last_error();
    }

  private:
    HANDLE h_;
};

std::error_code write_fully(HANDLE h, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(h, data, chunk, &written, nullptr)) return last_error();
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
    if (!GetFileInformationByHandle(h, &info)) return last_error();
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return std::make_error_code(std::errc::is_a_directory);
    size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max_size) return std::make_error_code(std::errc::file_too_large);
    return {};
}

}  // namespace

std::error_code free_space(const std::filesystem::path& path, std::uint64_t& available) {
    available = 0;
    // The call wants a folder, with a closing backslash in the "\\?\" form.
    std::wstring folder = system_path(path).native();
    if (!folder.ends_with(L'\\') && !folder.ends_with(L'/')) folder += L'\\';
    ULARGE_INTEGER free_to_caller{};
    if (!GetDiskFreeSpaceExW(folder.c_str(), &free_to_caller, nullptr, nullptr))
        return last_error();
    available = free_to_caller.QuadPart;
    return {};
}

std::vector<std::optional<std::uint64_t>> regular_file_sizes(
    const std::filesystem::path& folder, const std::vector<std::string>& names) {
    std::vector<std::optional<std::uint64_t>> sizes;
    sizes.reserve(names.size());
    for (const auto& name : names) {
        const bool plain = name.find_first_of("/\\") == std::string::npos;
        sizes.push_back(plain ? regular_file_size(folder / path_from_utf8(name)) : std::nullopt);
    }
    return sizes;
}

bool is_link_quietly(const std::filesystem::path& path) {
    // The runtime's symlink_status does not tell links on Windows: a symbolic link and a
    // junction (what "mklink /J" makes) are both reparse points of their own tag. Other reparse
    // points (cloud placeholders, deduplicated files) are ordinary files and folders.
    Handle h(CreateFileW(system_path(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr));
    if (!h.valid()) return false;
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &info, sizeof info))
        return false;
    return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           (info.ReparseTag == IO_REPARSE_TAG_SYMLINK ||
            info.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
}

std::error_code rename_entry(const std::filesystem::path& from, const std::filesystem::path& to) {
    // No MOVEFILE_COPY_ALLOWED: a move that is not one rename on one volume fails instead.
    if (!MoveFileExW(system_path(from).c_str(), system_path(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        return detail::last_error();
    return {};
}

std::error_code exchange_entries(const std::filesystem::path&, const std::filesystem::path&) {
    return std::make_error_code(std::errc::operation_not_supported);
}

bool is_executable_quietly(const std::filesystem::path& path) {
    return is_regular_quietly(path);
}

bool is_readable_file_quietly(const std::filesystem::path& path) {
    if (!is_regular_quietly(path)) return false;
    Handle h(CreateFileW(system_path(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr));
    return h.valid();
}

bool is_writable_folder_quietly(const std::filesystem::path& path) {
    if (!is_folder_quietly(path)) return false;
    const auto folder = system_path(path);
    // The folder's access list for this user, and the volume's flag for discs and sticks.
    {
        Handle h(CreateFileW(folder.c_str(), FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_TRAVERSE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!h.valid()) return false;
        DWORD flags = 0;
        if (GetVolumeInformationByHandleW(h.get(), nullptr, 0, nullptr, nullptr, &flags, nullptr,
                                          0) &&
            (flags & FILE_READ_ONLY_VOLUME))
            return false;
    }
    // Some systems grant every right asked for and refuse only the write itself (a read-only
    // mount under a compatibility layer), so a file is made and dropped too. The folder's write
    // time is put back: every window on this folder watches it, and would refresh in turn.
    Handle times(CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    FILETIME written{};
    const bool timed = times.valid() && GetFileTime(times.get(), nullptr, nullptr, &written);
    static std::atomic<unsigned> probes{0};
    for (int attempt = 0; attempt < 4; ++attempt) {
        const auto probe = folder / (L".write-check-" + std::to_wstring(GetCurrentProcessId()) +
                                     L"-" + std::to_wstring(probes++));
        Handle f(CreateFileW(
            probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        if (!f.valid()) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            return false;
        }
        f.close();
        if (timed) SetFileTime(times.get(), nullptr, nullptr, &written);
        return true;
    }
    return false;
}

std::string change_stamp(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(system_path(path).c_str(), GetFileExInfoStandard, &data)) return {};
    std::string stamp;
    for (const auto n : {data.ftCreationTime.dwHighDateTime, data.ftCreationTime.dwLowDateTime,
                         data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime,
                         data.nFileSizeHigh, data.nFileSizeLow})
        stamp += std::to_string(n) + " ";
    return stamp;
}

std::filesystem::path copy_temporary_path(const std::filesystem::path& to) {
    return to.parent_path() /
           (L"." + to.filename().native() + L".tmp-" + std::to_wstring(GetCurrentProcessId()));
}

PathError copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                              std::optional<std::filesystem::perms>) {
    Handle in(CreateFileW(system_path(from).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in.valid()) return {last_error(), from};
    std::uint64_t size = 0;
    if (auto ec = check_regular(in.get(), static_cast<std::size_t>(-1), size)) return {ec, from};
    FILETIME written_at{};
    if (!GetFileTime(in.get(), nullptr, nullptr, &written_at)) return {last_error(), from};

    // Ours alone while we run: a file of this name is a stale one from a crash. DeleteFileW
    // removes a link itself, never its target.
    // A few characters longer than `to`: it may need the long form alone.
    const auto temp = system_path(copy_temporary_path(to));
    DeleteFileW(temp.c_str());
    // CREATE_NEW fails on anything already there, a reparse point included.
    Handle out(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.valid()) return {last_error(), to};
    auto fail = [&](std::error_code ec, const std::filesystem::path& where) {
        out.close();
        DeleteFileW(temp.c_str());
        return PathError{ec, where};
    };

    std::vector<unsigned char> buffer(std::size_t{1} << 20);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
            return fail(last_error(), from);
        if (got == 0) break;
        if (auto ec = write_fully(out.get(), buffer.data(), got)) return fail(ec, to);
    }
    // After the last write, so that nothing moves the time on; the FILETIME keeps 100 ns steps.
    if (!SetFileTime(out.get(), nullptr, nullptr, &written_at)) return fail(last_error(), to);
    if (!FlushFileBuffers(out.get())) return fail(last_error(), to);
    if (auto ec = out.close()) {
        DeleteFileW(temp.c_str());
        return {ec, to};
    }
    // Replaces a file or a link at `to` (the link itself); fails on a folder.
    if (!MoveFileExW(temp.c_str(), system_path(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const auto ec = last_error();
        DeleteFileW(temp.c_str());
        return {ec, to};
    }
    return {};
}

std::error_code read_regular_file(const std::filesystem::path& plain, std::size_t max_size,
                                  std::vector<std::uint8_t>& out) {
    out.clear();
    const auto path = system_path(plain);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return std::make_error_code(std::errc::is_a_directory);
    Handle in(CreateFileW(path.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in.valid()) return last_error();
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
            const auto ec = last_error();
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

namespace {

struct FoundEntry {
    std::wstring name;
    DWORD attributes;
};

// The entries of a folder given in the "\\?\" form where it needs it.
std::error_code find_entries(const std::wstring& folder, std::vector<FoundEntry>& out) {
    WIN32_FIND_DATAW found{};
    const HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found,
                                         FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return last_error();
    std::error_code ec;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") out.push_back({name, found.dwFileAttributes});
    } while (FindNextFileW(find, &found));
    if (GetLastError() != ERROR_NO_MORE_FILES) ec = last_error();
    FindClose(find);
    return ec;
}

bool missing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

std::error_code remove_found(const std::wstring& path, DWORD attributes) {
    const bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
    // A folder link goes with RemoveDirectoryW, and takes nothing of its target with it.
    if (folder && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        std::vector<FoundEntry> inside;
        if (auto ec = find_entries(path, inside)) return ec;
        std::error_code first;
        for (const auto& entry : inside) {
            const auto inner = system_path(std::filesystem::path(path + L"\\" + entry.name));
            const auto ec = remove_found(inner.native(), entry.attributes);
            if (ec && !first) first = ec;
        }
        if (first) return first;
    }
    if (folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str())) return {};
    if (missing(GetLastError())) return {};
    return last_error();
}

}  // namespace

std::vector<std::filesystem::path> list_folder(const std::filesystem::path& folder,
                                               std::error_code& error) {
    std::vector<FoundEntry> found;
    error = find_entries(system_path(folder).native(), found);
    std::vector<std::filesystem::path> names;
    if (error) return names;
    for (auto& entry : found) names.emplace_back(std::move(entry.name));
    return names;
}

std::error_code remove_tree(const std::filesystem::path& path) {
    const std::wstring full = system_path(std::filesystem::absolute(path)).native();
    const DWORD attributes = GetFileAttributesW(full.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return missing(GetLastError()) ? std::error_code() : last_error();
    return remove_found(full, attributes);
}

std::error_code check_replaceable(const std::filesystem::path& path) {
    // What a replacing rename needs of its target: write access fails on a running program or
    // a loaded library (their images are mapped), delete access on a file open without sharing
    // it. Full sharing, so that only those refuse, not a reader passing by.
    Handle h(CreateFileW(system_path(path).c_str(), GENERIC_WRITE | DELETE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr));
    if (!h.valid()) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
        return {static_cast<int>(code), std::system_category()};
    }
    return {};
}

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

bool means_read_only_volume(const std::error_code& error) {
    if (error.category() != std::system_category())
        return error == std::errc::read_only_file_system;
    return error.value() == ERROR_WRITE_PROTECT;
}

bool means_folder_in_use(const std::error_code& error) {
    return means_in_use(error) ||
           (error.category() == std::system_category() && error.value() == ERROR_ACCESS_DENIED);
}

FileLock lock_file(const std::filesystem::path& plain) {
    const auto path = system_path(plain);
    FileLock lock;
    // OPEN_ALWAYS creates or opens without truncating; FILE_FLAG_OPEN_REPARSE_POINT opens a link
    // itself, refused below, instead of what it points to.
    const HANDLE h =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        const DWORD attributes = GetFileAttributesW(path.c_str());
        const bool folder =
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
        lock.outcome = folder ? FileLock::Outcome::not_a_file : FileLock::Outcome::failed;
        lock.error = {static_cast<int>(err), std::system_category()};
        return lock;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        lock.outcome = FileLock::Outcome::not_a_file;
        lock.error = std::make_error_code(std::errc::invalid_argument);
        CloseHandle(h);
        return lock;
    }
    OVERLAPPED at{};  // the first byte, whether or not the file has one
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD err = GetLastError();
        lock.outcome =
            err == ERROR_LOCK_VIOLATION ? FileLock::Outcome::busy : FileLock::Outcome::failed;
        lock.error = {static_cast<int>(err), std::system_category()};
        CloseHandle(h);
        return lock;
    }
    lock.outcome = FileLock::Outcome::held;
    lock.handle = reinterpret_cast<std::intptr_t>(h);
    return lock;
}

void unlock_file(std::intptr_t handle) {
    const auto h = reinterpret_cast<HANDLE>(handle);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
    OVERLAPPED at{};
    UnlockFileEx(h, 0, 1, 0, &at);
    CloseHandle(h);
}

unsigned usable_cores() {
    DWORD_PTR process = 0, system = 0;
    // The mask covers the process's processor group: at most 64 cores, more than the pool takes.
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
    return std::max(std::thread::hardware_concurrency(), 1u);
}

}  // namespace files
