// A program's file-system calls, recorded by strace, as calls with their arguments and results.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace powercut {

// The system calls recorded: everything that creates, changes, names or flushes a file, and what
// the replay needs to follow descriptors (opens, duplicates, closes, positions).
inline constexpr std::string_view TRACED_CALLS =
    "open,openat,openat2,creat,close,close_range,dup,dup2,dup3,fcntl,read,lseek,write,pwrite64,"
    "writev,pwritev,pwritev2,ftruncate,truncate,fallocate,fsync,fdatasync,sync,syncfs,"
    "sync_file_range,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat,rmdir,link,linkat,"
    "symlink,symlinkat,copy_file_range,sendfile,ioctl";

// One completed call, as strace printed it.
struct Call {
    std::size_t line = 0;  // in the trace, from 1
    std::string name{};
    std::vector<std::string> args{};  // each argument's text, as printed
    std::int64_t ret = -1;
    bool ok = false;     // the call succeeded
    std::string text{};  // the whole call, joined where strace split it between threads
};

// Runs `argv` under strace, writing its trace to `trace` and its output to `trace` + ".out";
// returns the traced program's exit status. Throws std::runtime_error when strace cannot run.
int record(const std::vector<std::string>& argv, const std::filesystem::path& trace);

// The calls of a trace written by record(), in the order they completed.
std::vector<Call> read_trace(const std::filesystem::path& trace);

// The bytes of a string argument ("\x41\x42"); throws when strace shortened it.
std::string decode_string(std::string_view arg);

// A descriptor argument ("3</path>", "AT_FDCWD</path>"): the number, or AT_FDCWD's value.
int decode_fd(std::string_view arg);

// The path strace printed beside a descriptor ("3</path>"), when it did.
std::optional<std::string> fd_annotation(std::string_view arg);

// A number argument (decimal, hex, or "[N]" as strace prints a pointed-to offset).
std::int64_t decode_number(std::string_view arg);

// The fields of a structure argument ("{src_fd=3<...>, src_offset=0}") by name.
std::optional<std::string> struct_field(std::string_view arg, std::string_view field);

}  // namespace powercut
