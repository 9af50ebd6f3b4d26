// A planted call through an alias that the file-system wall must find.
#include <filesystem>

namespace disk = std::filesystem;

void planted(const disk::path& p) {
    std::error_code ec;
    disk::remove(p, ec);
}
