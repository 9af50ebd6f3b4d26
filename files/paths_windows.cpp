// Paths and messages on Windows: wide paths, the "\\?\" form past MAX_PATH, the system's texts.
#include <io.h>

#include <algorithm>
#include <string>

#include "files/paths.h"
#include "files/windows_system.h"

namespace files {

std::error_code detail::last_error() {
    const DWORD code = GetLastError();
    return {static_cast<int>(code ? code : ERROR_GEN_FAILURE), std::system_category()};
}

namespace {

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
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    const std::wstring raw = length ? std::wstring(buffer, length) : std::wstring();
    if (buffer) LocalFree(buffer);
    std::wstring text;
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
    return system_text(code, L"\x1") != system_text(code, L"");
}

}  // namespace

std::string describe(const std::error_code& error) {
    // The runtime's message() leaves the system's "%1" placeholders in the text.
    if (error.category() != std::system_category()) return error.message();
    const auto code = static_cast<DWORD>(error.value());
    const std::wstring text = system_text(code, L"");
    if (text.empty()) return "Error " + std::to_string(code);
    return utf8_of(text.data(), static_cast<int>(text.size()));
}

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
    if (text.size() < PLAIN_LIMIT || text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\"))
        return path;
    // The prefix turns off the system's own clean-up: the path must be absolute, with
    // backslashes only and no "." or ".." steps, which GetFullPathNameW gives.
    std::wstring full(text.size() + MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) return path;
        if (n < full.size()) {
            full.resize(n);
            break;
        }
        full.resize(n);
    }
    if (full.starts_with(L"\\\\")) return std::filesystem::path(L"\\\\?\\UNC\\" + full.substr(2));
    return std::filesystem::path(L"\\\\?\\" + full);
}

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

bool write_utf8(std::FILE* stream, std::string_view text) {
    const HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode))
        return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    if (text.empty()) return true;
    // What the stream holds goes first, so that lines keep their order.
    std::fflush(stream);
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    if (length <= 0) return false;
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    for (std::size_t done = 0; done < wide.size();) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 16384));
        if (!WriteConsoleW(console, wide.data() + done, chunk, &written, nullptr) || written == 0)
            return false;
        done += written;
    }
    return true;
}

}  // namespace files
