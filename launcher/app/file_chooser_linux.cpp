// The desktop's own file chooser on Linux: the desktop portal (file_chooser_portal.h), or
// zenity / kdialog run as programs of their own.
#include "launcher/app/file_chooser_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>

#include "files/files.h"
#include "launcher/app/file_chooser_portal.h"

extern char** environ;

namespace launcher {

namespace {

using linux_chooser::report;

struct ToolResult {
    enum class Outcome { not_started, chosen, cancelled, failed } outcome;
    std::string path;
};

// A program found on PATH (never the current folder, which an empty entry would name).
std::string find_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate = std::string(dir) + "/" + std::string(name);
        if (files::is_executable_quietly(candidate)) return candidate;
    }
    return {};
}

// A pipe whose reading end never blocks; both ends closed on exec except where handed on.
class Pipe {
  public:
    Pipe() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) {
            fds_[0] = fds_[1] = -1;
            return;
        }
        ::fcntl(fds_[0], F_SETFL, ::fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool ok() const { return fds_[0] >= 0; }
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_write() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }
    void close_read() {
        if (fds_[0] >= 0) ::close(fds_[0]);
        fds_[0] = -1;
    }
    // Appends what can be read now, keeping at most `limit` bytes (the last ones); false once
    // the writers are gone.
    bool drain(std::string& into, std::size_t limit) {
        if (fds_[0] < 0) return false;
        char buf[4096];
        for (;;) {
            const ssize_t got = ::read(fds_[0], buf, sizeof buf);
            if (got > 0) {
                into.append(buf, static_cast<std::size_t>(got));
                if (into.size() > limit) into.erase(0, into.size() - limit);
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == EAGAIN) return true;
            close_read();
            return false;
        }
    }

  private:
    int fds_[2];
};

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// The last line of `text` that holds something.
std::string last_line(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const auto nl = text.find_last_of("\r\n");
    return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

// Ends a chooser whose window has no one left to answer: asked first, then made to.
void end_chooser(pid_t pid) {
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return;
        }
        ::poll(nullptr, 0, 10);
    }
}

// Runs `argv` (its first word a full path) as it stands, without a shell, while the window
// keeps running, until the program ends: what it printed is its answer, even where something
// it started lives on with our pipe. Its own warnings are kept off the terminal, and their last
// line goes with a failure's report. Both tools exit 0 on a choice and 1 on cancel.
ToolResult run_tool(tk::Interp& root, const std::vector<std::string>& argv) {
    Pipe out, err;
    if (!out.ok() || !err.ok()) {
        report(argv[0] + ": " + std::strerror(errno));
        return {ToolResult::Outcome::not_started, {}};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write_end(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.write_end(), 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    out.close_write();
    err.close_write();
    if (rc != 0) {
        report(argv[0] + ": " + std::strerror(rc));
        return {ToolResult::Outcome::not_started, {}};
    }
    constexpr std::size_t ANSWER_LIMIT = 1 << 20, WARNINGS_LIMIT = 4096;
    std::string printed, warnings;
    int status = 0;
    {
        linux_chooser::BusyWindow busy(root);
        for (;;) {
            pollfd p[2] = {{out.read_end(), POLLIN, 0}, {err.read_end(), POLLIN, 0}};
            if (::poll(p, 2, 20) < 0 && errno != EINTR) {
                report(argv[0] + ": " + std::strerror(errno));
                end_chooser(pid);
                return {ToolResult::Outcome::failed, {}};
            }
            out.drain(printed, ANSWER_LIMIT);
            err.drain(warnings, WARNINGS_LIMIT);
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid || (done < 0 && errno != EINTR)) {
                // What it wrote before it ended is in the pipes by now.
                out.drain(printed, ANSWER_LIMIT);
                err.drain(warnings, WARNINGS_LIMIT);
                break;
            }
            if (!root.main_window_exists()) {
                // The player closed the launcher: its chooser goes with it.
                end_chooser(pid);
                return {ToolResult::Outcome::cancelled, {}};
            }
            root.update();
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1) return {ToolResult::Outcome::cancelled, {}};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string text = argv[0] + " failed (" + describe_status(status) + ")";
        if (const auto line = last_line(warnings); !line.empty()) text += ": " + line;
        report(text);
        return {ToolResult::Outcome::failed, {}};
    }
    if (!printed.empty() && printed.back() == '\n') printed.pop_back();
    if (!printed.empty() && printed.back() == '\r') printed.pop_back();
    if (printed.empty()) return {ToolResult::Outcome::cancelled, {}};
    return {ToolResult::Outcome::chosen, printed};
}

std::vector<std::string> zenity_arguments(const std::string& program,
                                          const OpenFileRequest& request) {
    // Each value joined to its option: no word can be taken for an option of its own.
    std::vector<std::string> argv = {program, "--file-selection", "--title=" + request.title};
    // A trailing slash opens the folder instead of preselecting a file of that name.
    if (!request.initial_dir.empty()) argv.push_back("--filename=" + request.initial_dir + "/");
    argv.push_back("--file-filter=" + request.filter_name + " | " + request.filter_pattern);
    return argv;
}

std::vector<std::string> kdialog_arguments(const std::string& program,
                                           const OpenFileRequest& request) {
    const std::string start = request.initial_dir.empty() ? "." : request.initial_dir;
    return {program,       "--title",
            request.title, "--getopenfilename",
            start,         request.filter_pattern + "|" + request.filter_name};
}

bool desktop_is_kde() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    std::string_view names = desktop ? desktop : "";
    while (!names.empty()) {
        const auto colon = names.find(':');
        if (names.substr(0, colon) == "KDE") return true;
        names = colon == std::string_view::npos ? std::string_view() : names.substr(colon + 1);
    }
    return false;
}

using Builder = std::vector<std::string> (*)(const std::string&, const OpenFileRequest&);
struct Tool {
    std::string program;
    Builder build;
};

// The tools installed here, in the order they are offered.
std::vector<Tool> installed_tools() {
    std::pair<const char*, Builder> tools[] = {{"zenity", zenity_arguments},
                                               {"kdialog", kdialog_arguments}};
    if (desktop_is_kde()) std::swap(tools[0], tools[1]);
    std::vector<Tool> found;
    for (const auto& [name, build] : tools) {
        if (auto program = find_program(name); !program.empty())
            found.push_back({std::move(program), build});
    }
    return found;
}

std::optional<std::string> tool_choose_file(tk::Interp& root, const OpenFileRequest& request,
                                            const std::vector<Tool>& tools) {
    for (const auto& tool : tools) {
        const auto result = run_tool(root, tool.build(tool.program, request));
        switch (result.outcome) {
            case ToolResult::Outcome::not_started:
                continue;
            case ToolResult::Outcome::chosen:
                return result.path;
            case ToolResult::Outcome::cancelled:
            case ToolResult::Outcome::failed:
                return std::string();
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> desktop_choose_file(tk::Interp& root, const OpenFileRequest& request) {
    const auto tools = installed_tools();
    linux_chooser::Portal portal;
    if (portal.connect()) {
        const auto version = portal.file_chooser_version(root);
        if (!root.main_window_exists()) return std::string();
        // A portal too old to open in the package's folder starts in its own choice of place;
        // a tool opens where the package is.
        if (version && (*version >= linux_chooser::PORTAL_VERSION_WITH_FOLDER || tools.empty())) {
            if (auto chosen = portal.choose(root, request)) return chosen;
        }
    }
    if (!root.main_window_exists()) return std::string();
    return tool_choose_file(root, request, tools);
}

}  // namespace launcher
