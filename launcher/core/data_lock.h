// The lock that an extraction job holds on the data folder, so that two launchers started on one
// folder never extract into it at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "layout.h"

namespace launcher {

// The lock file: DATA_DIR/.extraction.lock. It stays when the lock goes; only the lock matters.
std::filesystem::path data_lock_path(const Layout& layout);

// The lock could not be taken; what() is a sentence for the player.
class DataLockError : public std::runtime_error {
  public:
    explicit DataLockError(const std::string& text, bool busy = false)
        : std::runtime_error(text), busy_(busy) {}
    // Another process holds the lock; otherwise the lock could not be taken at all.
    bool busy() const { return busy_; }

  private:
    bool busy_;
};

// Holds the data folder's lock while it lives (an advisory lock, which the system also drops when
// the process ends, however it ends).
class DataLock {
  public:
    DataLock() = default;  // holds nothing
    ~DataLock();
    DataLock(DataLock&& other) noexcept;
    DataLock& operator=(DataLock&& other) noexcept;
    DataLock(const DataLock&) = delete;
    DataLock& operator=(const DataLock&) = delete;

    // Creates DATA_DIR when it is missing (and nothing else in it but the lock file) and takes
    // the lock without waiting. Throws DataLockError when another process holds it or the lock
    // file cannot be opened.
    static DataLock acquire(const Layout& layout);

    bool held() const { return handle_ != -1; }
    void release();

  private:
    explicit DataLock(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;
};

}  // namespace launcher
