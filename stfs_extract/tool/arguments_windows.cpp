// The wide command line, since the narrow one loses what the ANSI code page cannot hold.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After <windows.h>, which it needs.
#include <shellapi.h>

#include <string>
#include <vector>

#include "arguments.h"
#include "files/paths.h"

namespace stfs_extract {

void utf8_arguments(int& argc, char**& argv) {
    static std::vector<std::string> storage;
    static std::vector<char*> pointers;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return;  // keep the narrow arguments rather than none
    storage.clear();
    for (int i = 0; i < count; ++i) storage.push_back(files::path_to_utf8(std::wstring(wide[i])));
    LocalFree(wide);
    pointers.clear();
    for (auto& s : storage) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    argc = count;
    argv = pointers.data();
}

}  // namespace stfs_extract
