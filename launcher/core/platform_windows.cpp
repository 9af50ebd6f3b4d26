#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>

#include "files/files.h"
#include "platform.h"

namespace launcher::platform {
namespace {

std::string to_utf8(const wchar_t* s, int len) {
    if (len == 0) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, s, len, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s, len, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring to_wide(const std::u16string& s) {
    return std::wstring(s.begin(), s.end());
}

// Beyond MAX_PATH, CreateProcessW refuses the program and its working folder in the long form,
// with the "\\?\" prefix too: the short (8.3) form stands in, where the volume keeps one.
std::wstring process_path(const std::filesystem::path& path) {
    if (path.native().size() < MAX_PATH) return path.native();
    return files::short_path(path).native();
}

// The working folder as a plain path where it fits: the game inherits it as its current folder,
// which many programs cannot take in the "\\?\" form.
std::wstring process_folder(const std::filesystem::path& path) {
    std::wstring folder = process_path(path);
    const std::wstring prefix = L"\\\\?\\";
    if (folder.starts_with(prefix) && !folder.starts_with(prefix + L"UNC\\") &&
        folder.size() - prefix.size() < MAX_PATH)
        folder.erase(0, prefix.size());
    return folder;
}

}  // namespace

std::filesystem::path own_executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return out;
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1)
        out.push_back(to_utf8(p, static_cast<int>(wcslen(p))));
    FreeEnvironmentStringsW(block);
    return out;
}

std::optional<LaunchFailure> launch(const LaunchPlan& plan, const std::function<void()>&) {
    // A Windows plan spawns: the game runs as a process of its own.
    std::wstring command_line = to_wide(windows_command_line(plan.argv));
    const std::wstring environment = to_wide(windows_environment_block(plan.env));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The command line keeps the long form: the game's own argv[0] names the real path.
    const auto exe = process_path(plan.exe);
    const auto working_dir = process_folder(plan.working_dir);
    if (!CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, const_cast<wchar_t*>(environment.c_str()),
                        working_dir.c_str(), &startup, &process))
        return LaunchFailure{files::describe(
            std::error_code(static_cast<int>(GetLastError()), std::system_category()), plan.exe)};
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return std::nullopt;
}

void show_startup_error(const std::string& text) {
    std::fprintf(stderr, "quarn-oskel-launcher: %s\n", text.c_str());
    std::fflush(stderr);
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    MessageBoxW(nullptr, wide.c_str(), L"Quarn-Oskel PC Launcher", MB_OK | MB_ICONERROR);
}

}  // namespace launcher::platform
