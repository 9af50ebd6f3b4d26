// A stand-in for the game: records exactly how it was started, so tests and the demo can see
// the argument vector, environment, working directory and signal state it received.
// The report goes to $ROZOZAZORO_REPORT, or rozozazoro-report.txt in the working directory.
// With $ROZOZAZORO_HOLD naming a file, it then keeps running (its program and libraries in use,
// as a real game's are) until that file exists, for at most two minutes.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After <windows.h>, which it needs.
#include <shellapi.h>
#else
#include <signal.h>
extern char** environ;
#endif

namespace {

void hold_while_asked() {
#ifdef _WIN32
    const wchar_t* hold = _wgetenv(L"ROZOZAZORO_HOLD");
#else
    const char* hold = std::getenv("ROZOZAZORO_HOLD");
#endif
    if (!hold || !*hold) return;
    const std::filesystem::path release(hold);
    std::error_code ec;
    for (int i = 0; i < 1200 && !std::filesystem::exists(release, ec); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// One record a line: line breaks and backslashes inside values are escaped.
std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

#ifdef _WIN32
std::string utf8(const wchar_t* s) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
    return out;
}

// The arguments exactly as Windows splits the command line, in UTF-8; the environment block
// and the working directory as the process received them.
int windows_main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    wchar_t cwd[32768];
    GetCurrentDirectoryW(32768, cwd);
    const wchar_t* target = _wgetenv(L"ROZOZAZORO_REPORT");
    const std::wstring report =
        target && *target ? target : std::wstring(cwd) + L"\\rozozazoro-report.txt";
    std::ofstream out(std::filesystem::path(report), std::ios::binary);
    out << "cwd=" << escape(utf8(cwd)) << "\n";
    out << "argc=" << argc << "\n";
    for (int i = 0; i < argc; ++i) out << "argv[" << i << "]=" << escape(utf8(argv[i])) << "\n";
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* e = block; e && *e; e += wcslen(e) + 1)
        out << "env=" << escape(utf8(e)) << "\n";
    FreeEnvironmentStringsW(block);
    out << "command_line=" << escape(utf8(GetCommandLineW())) << "\n";
    out.close();
    LocalFree(argv);
    hold_while_asked();
    return out ? 0 : 1;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    (void)argc;
    (void)argv;
    return windows_main();
#endif
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    const char* target = std::getenv("ROZOZAZORO_REPORT");
    const std::string report =
        target && *target ? target : (cwd / "rozozazoro-report.txt").string();
    std::ofstream out(report, std::ios::binary);
    out << "cwd=" << escape(cwd.string()) << "\n";
    out << "argc=" << argc << "\n";
    for (int i = 0; i < argc; ++i) out << "argv[" << i << "]=" << escape(argv[i]) << "\n";
#ifndef _WIN32
    for (char** e = environ; e && *e; ++e) out << "env=" << escape(*e) << "\n";
    struct sigaction sa {};
    sigaction(SIGPIPE, nullptr, &sa);
    out << "sigpipe="
        << (sa.sa_handler == SIG_IGN   ? "ignore"
            : sa.sa_handler == SIG_DFL ? "default"
                                       : "handler")
        << "\n";
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    out << "blocked=";
    for (int s = 1; s < NSIG; ++s)
        if (sigismember(&mask, s) == 1) out << s << " ";
    out << "\n";
#endif
    out.close();
    std::cout << "rozozazoro (stand-in game) started: " << argc << " arguments, report in "
              << report << std::endl;
    for (int i = 0; i < argc; ++i) std::cout << "  argv[" << i << "] = " << argv[i] << std::endl;
    hold_while_asked();
    return out ? 0 : 1;
}
