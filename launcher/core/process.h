// The launcher's own process: its environment and its end.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace launcher {

// The variable `name` of the process's environment; nothing when it is not set.
inline std::optional<std::string> env(const char* name) {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
}

// Ends the process with `status` once every stream is flushed. A normal return would run static
// destructors while a worker may still be posting.
[[noreturn]] inline void end_process(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace launcher
