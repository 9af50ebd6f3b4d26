/*
 * Provides the POSIX versions of the system calls the launcher needs: the executable's own path
 * from /proc, the environment copied from environ, and launch, which replaces the process with the
 * planned program. launch changes directory, runs the caller's hook, resets the signal state,
 * flushes stdio and calls execve. If execve returns, the signal state is restored and the failure
 * is reported with replacing set.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files/files.h"
#include "platform.h"

extern char** environ;

namespace launcher::platform {
namespace {

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// Builds an argv/envp-style array of pointers into the given strings, ending in nullptr. The
// strings must outlive the array, as plan does for the whole launch call.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

// The path comes from the /proc/self/exe link, which names the running binary.
std::filesystem::path own_executable_path() {
    std::error_code ec;
    return files::read_link("/proc/self/exe", ec);
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    // A null environ is guarded as well as the terminating null entry.
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

std::optional<LaunchFailure> launch(const LaunchPlan& plan,
                                    const std::function<void()>& before_replace) {
    // A POSIX plan replaces this process.
    if (chdir(plan.working_dir.c_str()) != 0) return LaunchFailure{errno_text(errno), false};
    // The hook runs only after chdir succeeded, so a chdir failure above leaves the window up and
    // replacing false.
    if (before_replace) before_replace();

    // Tcl ignores SIGPIPE, and ignored signals and the mask survive execve: undo both so the
    // game starts with the defaults.
    struct sigaction old_pipe {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // The old action and mask are saved so they can be put back if execve fails.
    sigaction(SIGPIPE, &dfl, &old_pipe);
    sigset_t old_mask, empty;
    sigemptyset(&empty);
    pthread_sigmask(SIG_SETMASK, &empty, &old_mask);
    // Buffered output is flushed first, because execve discards this process's stdio buffers.
    std::fflush(nullptr);

    auto argv = c_strings(plan.argv);
    auto envp = c_strings(plan.env);
    execve(plan.exe.c_str(), argv.data(), envp.data());
    // errno is captured at once, so the restoring calls below cannot change it.
    const int err = errno;

    sigaction(SIGPIPE, &old_pipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    // Reached only when execve failed, with the signal state back as it was.
    return LaunchFailure{errno_text(err), true};
}

void show_startup_error(const std::string& text) {
    std::fprintf(stderr, "quarn-oskel-launcher: %s\n", text.c_str());
    std::fflush(stderr);
}

}  // namespace launcher::platform
