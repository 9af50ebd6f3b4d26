// The system this build is for, and every constant that differs with it.
#pragma once

#include <string_view>

namespace launcher {

// The systems the launcher runs on; functions whose rules differ take one, so that both sets of
// rules are testable anywhere.
enum class Platform { posix, windows };

// This build's system (core/CMakeLists.txt says, where it picks the platform files).
inline constexpr Platform PLATFORM =
    LAUNCHER_BUILT_FOR_WINDOWS ? Platform::windows : Platform::posix;

// File name of the game executable.
inline constexpr std::string_view EXE_NAME =
    PLATFORM == Platform::windows ? "rozozazoro.exe" : "rozozazoro";
// Prefix of the game's build-output folders in a source checkout.
inline constexpr std::string_view BUILD_PLATFORM =
    PLATFORM == Platform::windows ? "win-amd64" : "linux-amd64";
// How the text files the launcher writes (settings, marker) end their lines.
inline constexpr std::string_view LINE_BREAK = PLATFORM == Platform::windows ? "\r\n" : "\n";

}  // namespace launcher
