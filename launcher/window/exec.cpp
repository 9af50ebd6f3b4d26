// The window part as a program beside the launcher: this process becomes it.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "launcher/window/window_part.h"

namespace launcher {

int run_window_part(const std::filesystem::path& exe, const WindowStart& start) {
    const auto program = exe.parent_path() / WINDOW_PROGRAM;
    std::vector<std::string> args = {program.string()};
    const auto rest = window_arguments(start);
    args.insert(args.end(), rest.begin(), rest.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    ::execv(program.c_str(), argv.data());
    throw std::runtime_error(program.string() + ": " + std::strerror(errno));
}

}  // namespace launcher
