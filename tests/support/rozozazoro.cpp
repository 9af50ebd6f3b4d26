// A stand-in for the game: records exactly how it was started, so tests and the demo can see
// the argument vector, environment, working directory and signal state it received.
// The report goes to $ROZOZAZORO_REPORT, or rozozazoro-report.txt in the working directory.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#ifndef _WIN32
#include <signal.h>
extern char** environ;
#endif

namespace {

// One record a line: line breaks and backslashes inside values are escaped.
std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    const char* target = std::getenv("ROZOZAZORO_REPORT");
    const std::string report = target && *target ? target : (cwd / "rozozazoro-report.txt").string();
    std::ofstream out(report, std::ios::binary);
    out << "cwd=" << escape(cwd.string()) << "\n";
    out << "argc=" << argc << "\n";
    for (int i = 0; i < argc; ++i) out << "argv[" << i << "]=" << escape(argv[i]) << "\n";
#ifndef _WIN32
    for (char** e = environ; e && *e; ++e) out << "env=" << escape(*e) << "\n";
    struct sigaction sa {};
    sigaction(SIGPIPE, nullptr, &sa);
    out << "sigpipe=" << (sa.sa_handler == SIG_IGN ? "ignore" : sa.sa_handler == SIG_DFL ? "default" : "handler")
        << "\n";
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    out << "blocked=";
    for (int s = 1; s < NSIG; ++s)
        if (sigismember(&mask, s) == 1) out << s << " ";
    out << "\n";
#endif
    out.close();
    std::cout << "rozozazoro (stand-in game) started: " << argc << " arguments, report in " << report
              << std::endl;
    for (int i = 0; i < argc; ++i) std::cout << "  argv[" << i << "] = " << argv[i] << std::endl;
    return out ? 0 : 1;
}
