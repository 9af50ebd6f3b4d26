// The two folder calls the swap makes, replaceable by tests so that each path of it runs on any
// system: the rename-aside swap that Windows always takes runs on Linux too, and a failing
// rename can be put at any step.
#pragma once

#include <filesystem>
#include <functional>
#include <system_error>

namespace launcher {

struct SwapCalls {
    // As files::exchange_entries; empty: that one.
    std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)>
        exchange{};
    // As files::rename_entry; empty: that one.
    std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)>
        rename{};
};

// Puts `calls` in place for every later job and settling of this process and gives back those
// that were. Not for use while a job runs.
SwapCalls replace_swap_calls(SwapCalls calls);

}  // namespace launcher
