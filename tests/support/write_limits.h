// Writes that fail part-way, as a full disk or a file-size limit makes them fail (POSIX only).
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <filesystem>

namespace test_support {

// A tmpfs of `size` bytes mounted at `at` for as long as the object lives; needs root, so
// mounted() says whether the test can run.
class SmallFileSystem {
  public:
    SmallFileSystem(const std::filesystem::path& at, std::uint64_t size);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    // Fills the file system with a file at `filler` until only `free_bytes` stay free.
    void fill(const std::filesystem::path& filler, std::uint64_t free_bytes) const;

  private:
    std::filesystem::path path_;
    bool mounted_ = false;
};

// While it lives, this process writes no file past `bytes`: such a write fails with EFBIG
// (SIGXFSZ is ignored, so the process goes on).
class FileSizeLimit {
  public:
    explicit FileSizeLimit(std::uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

}  // namespace test_support
