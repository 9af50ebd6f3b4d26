// run_window_part where the window part is a program beside the launcher: this process
// becomes it. Built into the launcher itself, with the hand-over alone (no Tk).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "files/files.h"
#include "launcher/core/layout.h"
#include "launcher/window/part.h"

namespace launcher {

namespace {

// What the window part was to show, for when it cannot: the player still learns it.
std::string _pending_texts(const WindowStart& start) {
    const StartPlan plan = decide_start(start.facts, [&] { return start.shift_held; });
    std::string text;
    const auto add = [&](const std::string& title, const std::string& message) {
        text += (text.empty() ? "" : "; ") + title + ": " + message;
    };
    if (plan.setup_warning) add("Setup", *plan.setup_warning);
    if (plan.launch_error) add(plan.launch_error->title, plan.launch_error->message);
    return text;
}

}  // namespace

int run_window_part(const std::filesystem::path& exe, const WindowStart& start) {
    // A release keeps it in its sub-folder; a build beside the launcher.
    auto program = exe.parent_path() / RESOURCE_FOLDER / WINDOW_PROGRAM;
    if (!files::is_executable_quietly(program)) program = exe.parent_path() / WINDOW_PROGRAM;
    std::string failure;
    if (program.is_absolute()) {
        std::vector<std::string> args = {program.string()};
        const auto rest = window_arguments(start);
        args.insert(args.end(), rest.begin(), rest.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::fflush(nullptr);
        ::execv(program.c_str(), argv.data());
        failure = program.string() + ": " + std::strerror(errno);
    } else {
        // Never a program of that name from wherever the process happens to be.
        failure = "the window program's folder is unknown";
    }
    const auto pending = _pending_texts(start);
    throw std::runtime_error(pending.empty() ? failure : pending + " (" + failure + ")");
}

}  // namespace launcher
