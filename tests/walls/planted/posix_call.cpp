// A planted POSIX call on a path that the file-system wall must find.
#include <unistd.h>

bool planted(const char* path) {
    return ::access(path, X_OK) == 0;
}
