/*
 * Runs a program under strace and turns the trace file it writes into Call records, with decoders
 * for single argument texts. record() spawns strace with the program's output sent to a file
 * beside the trace, and read_trace() reads the trace back line by line. read_trace() rejoins calls
 * that strace split between threads and hands each whole line to parse_call(), which separates
 * name, arguments and result. split_top() and closing_paren() scan quotes and brackets the same
 * way, so commas and parentheses inside strings or structures never end an argument.
 */
#include "powercut/trace.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

// Passed to posix_spawnp so strace and the traced program inherit this process's environment.
extern char** environ;

namespace powercut {
namespace {

// Splits "a, b, {c, d}" at the commas outside quotes and brackets.
std::vector<std::string> split_top(std::string_view s) {
    std::vector<std::string> out;
    // Any bracket kind counts, '<' and '>' included, so a descriptor's "<path>" annotation from -y
    // stays inside one argument.
    int depth = 0;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (quoted) {
            // Inside a string a backslash skips the next character, so an escaped quote does not
            // end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"')
            quoted = true;
        else if (c == '(' || c == '[' || c == '{' || c == '<')
            ++depth;
        else if (c == ')' || c == ']' || c == '}' || c == '>')
            --depth;
        else if (c == ',' && depth == 0) {
            out.emplace_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    // Text after the last comma; empty input yields no arguments. Example: "3, {a, b}" gives "3"
    // and "{a, b}".
    if (start < s.size()) out.emplace_back(s.substr(start));
    // Only spaces are trimmed, at both ends; a part of nothing but spaces becomes "".
    for (auto& a : out) {
        const auto b = a.find_first_not_of(' ');
        const auto e = a.find_last_not_of(' ');
        a = b == std::string::npos ? "" : a.substr(b, e - b + 1);
    }
    return out;
}

// The position of the ')' that closes the '(' at `open`.
std::size_t closing_paren(std::string_view s, std::size_t open) {
    // Depth starts at 0 and the '(' at `open` raises it to 1. '<' and '>' are not counted here.
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = open; i < s.size(); ++i) {
        const char c = s[i];
        if (quoted) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            // A ']' or '}' that brings depth to zero does not end the search; only a ')' does.
            if (--depth == 0 && c == ')') return i;
        }
    }
    return std::string_view::npos;
}

std::optional<Call> parse_call(std::string_view text, std::size_t line) {
    const auto open = text.find('(');
    // A name must precede the '(', so a line starting with '(' is not a call.
    if (open == std::string_view::npos || open == 0) return std::nullopt;
    const auto close = closing_paren(text, open);
    if (close == std::string_view::npos) return std::nullopt;
    Call call;
    call.line = line;
    call.text = std::string(text);
    call.name = std::string(text.substr(0, open));
    call.args = split_top(text.substr(open + 1, close - open - 1));
    // Searched only after the closing ')' so an " = " inside an argument is not taken for the
    // result. Lines with no result, such as exit notices, give nullopt.
    const auto eq = text.find(" = ", close);
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string rest(text.substr(eq + 3));
    if (rest.empty() || rest[0] == '?') return call;  // no result (an exit)
    char* end = nullptr;
    call.ret = std::strtoll(rest.c_str(), &end, 0);
    // Base 0 reads hex too: "0x7f" gives 127 and ok; "-1 ENOENT (...)" gives ret -1 and ok false.
    call.ok = end != rest.c_str() && call.ret >= 0;
    return call;
}

}  // namespace

// -f follows children, -qq silences strace's own notices, -y prints each descriptor with its path,
// signal=none drops signal lines, -o sends the trace to the file, and "--" keeps argv's flags away
// from strace.
int record(const std::vector<std::string>& argv, const std::filesystem::path& trace) {
    // -xx: every byte of a string in hex, so paths and data come back exact; -s: whole writes.
    std::vector<std::string> words = {"strace",
                                      "-f",
                                      "-qq",
                                      "-y",
                                      "-xx",
                                      "-s",
                                      "67108864",
                                      "-e",
                                      "signal=none",
                                      "-e",
                                      "trace=" + std::string(TRACED_CALLS),
                                      "-o",
                                      trace.string(),
                                      "--"};
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<char*> c_argv;
    // The pointers point into `words`, which must stay unchanged until the spawn; the list ends
    // with nullptr as exec requires.
    for (auto& w : words) c_argv.push_back(w.data());
    c_argv.push_back(nullptr);
    // What the program says goes beside the trace, for the report when it fails.
    const auto out = trace.string() + ".out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in order: descriptor 1 is opened first (truncated, mode 0644), then copied
    // onto 2, so stdout and stderr share the .out file.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    // The "p" variant searches PATH for strace.
    const int err = posix_spawnp(&pid, "strace", &actions, nullptr, c_argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        throw std::runtime_error("strace could not be started (error " + std::to_string(err) +
                                 "): it records what the code under test does");
    int status = 0;
    // Retried only when a signal interrupts the wait; any other failure throws.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    // A signal death is reported shell style: killed by signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<Call> read_trace(const std::filesystem::path& trace) {
    std::ifstream in(trace);
    if (!in) throw std::runtime_error("no trace at " + trace.string());
    std::vector<Call> calls;
    struct Started {
        std::string text;
        std::optional<std::size_t> slot;  // where a close that began here stands in `calls`
    };
    // With -f each line begins with a thread id; a thread has at most one call pending, and a new
    // one overwrites it.
    std::map<long, Started> unfinished;  // by thread
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        char* end = nullptr;
        // strtol takes the leading id; end points just past it, where the call text starts.
        const long pid = std::strtol(line.c_str(), &end, 10);
        std::string_view text(end);
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        constexpr std::string_view UNFINISHED = " <unfinished ...>";
        if (text.ends_with(UNFINISHED)) {
            Started started{std::string(text.substr(0, text.size() - UNFINISHED.size())), {}};
            // A close gives its number back before it returns: another thread's open may take it
            // and use it before the close's end is printed, so the close counts where it began.
            if (text.starts_with("close(")) {
                // Reserves a default Call at the close's starting position, to be filled when it
                // resumes.
                started.slot = calls.size();
                calls.emplace_back();
            }
            unfinished[pid] = std::move(started);
            continue;
        }
        std::string joined;
        std::optional<std::size_t> slot;
        // A resumed line looks like "<... close resumed>) = 0"; the text after " resumed>" (9
        // characters) is appended to the started text.
        if (text.starts_with("<... ")) {
            const auto resumed = text.find(" resumed>");
            const auto it = unfinished.find(pid);
            if (resumed == std::string_view::npos || it == unfinished.end())
                throw std::runtime_error("trace line " + std::to_string(number) +
                                         " resumes a call that never started: " + line);
            joined = it->second.text + std::string(text.substr(resumed + 9));
            slot = it->second.slot;
            unfinished.erase(it);
            text = joined;
        }
        auto call = parse_call(text, number);
        // A parsed close fills its reserved slot; other calls are appended in the order they
        // completed. A line that fails to parse adds nothing, and its slot stays empty.
        if (slot && call)
            calls[*slot] = std::move(*call);
        else if (call)
            calls.push_back(std::move(*call));
    }
    // A close that never ended (the process was killed) leaves its empty slot.
    std::erase_if(calls, [](const Call& c) { return c.name.empty(); });
    return calls;
}

// Reads from after the opening quote to the next unescaped quote. "\xHH" gives one byte, the
// letter escapes their control characters, and any other escaped character (such as \" or \\)
// stands as itself.
std::string decode_string(std::string_view arg) {
    if (arg.empty() || arg.front() != '"')
        throw std::runtime_error("not a string argument: " + std::string(arg));
    std::string out;
    std::size_t i = 1;
    for (; i < arg.size() && arg[i] != '"'; ++i) {
        if (arg[i] != '\\') {
            out += arg[i];
            continue;
        }
        const char e = arg[++i];
        switch (e) {
            case 'x':
                // The two characters after 'x' are read as one hex byte, and i skips them.
                out += static_cast<char>(std::stoi(std::string(arg.substr(i + 1, 2)), nullptr, 16));
                i += 2;
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'v':
                out += '\v';
                break;
            case 'f':
                out += '\f';
                break;
            default:
                out += e;
        }
    }
    // i rests on the closing quote; strace marks a shortened string with "..." right after it.
    if (arg.substr(i + 1).starts_with("..."))
        throw std::runtime_error("strace shortened a string; the replay needs all of it");
    return out;
}

int decode_fd(std::string_view arg) {
    if (arg.starts_with("AT_FDCWD")) return AT_FDCWD;
    // strtol stops at the '<' of the annotation: "3</a>" gives 3; text with no leading digits
    // gives 0.
    return static_cast<int>(std::strtol(std::string(arg).c_str(), nullptr, 10));
}

// The text between the first '<' and the final '>' is wrapped in quotes and decoded, so hex
// escapes printed under -xx become bytes: "3</a>" gives "/a".
std::optional<std::string> fd_annotation(std::string_view arg) {
    const auto lt = arg.find('<');
    if (lt == std::string_view::npos || !arg.ends_with(">")) return std::nullopt;
    std::string quoted(1, '"');
    quoted.append(arg.substr(lt + 1, arg.size() - lt - 2));
    quoted.push_back('"');
    return decode_string(quoted);
}

// Leading '[' are dropped so "[4096]" gives 4096. Base 0 means "0x10" is 16 and a leading 0 reads
// as octal; trailing text is ignored.
std::int64_t decode_number(std::string_view arg) {
    while (!arg.empty() && arg.front() == '[') arg.remove_prefix(1);
    return std::strtoll(std::string(arg).c_str(), nullptr, 0);
}

// The last character is dropped as the closing brace without being checked. A part matches only
// when the name is followed directly by '=', so "src" does not match "src_fd=3". Example: field
// "src_offset" of "{src_fd=3<...>, src_offset=0}" gives "0".
std::optional<std::string> struct_field(std::string_view arg, std::string_view field) {
    if (arg.size() < 2 || arg.front() != '{') return std::nullopt;
    for (const auto& part : split_top(arg.substr(1, arg.size() - 2))) {
        if (part.size() > field.size() && part.starts_with(field) && part[field.size()] == '=')
            return part.substr(field.size() + 1);
    }
    return std::nullopt;
}

}  // namespace powercut
