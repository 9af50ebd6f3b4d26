/*
 * Guards the data folder during extraction with a lock file. acquire creates the folder, locks the
 * file and turns each lock outcome into either a DataLock or a DataLockError. The DataLock owns
 * the handle and unlocks it on release, destruction or move-assignment. A move leaves -1 in the
 * source, so each handle is unlocked once.
 */
#include "data_lock.h"

#include <utility>

#include "files/files.h"

namespace launcher {

std::filesystem::path data_lock_path(const Layout& layout) {
    return layout.DATA_DIR / ".extraction.lock";
}

DataLock::~DataLock() {
    release();
}

// The source keeps -1, so its destructor's release does nothing.
DataLock::DataLock(DataLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

// Without the self check, release would unlock the handle this object then takes back as its own.
DataLock& DataLock::operator=(DataLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

void DataLock::release() {
    // -1 means no lock is held, so a second release or a moved-from destructor does nothing.
    if (handle_ == -1) return;
    files::unlock_file(handle_);
    handle_ = -1;
}

DataLock DataLock::acquire(const Layout& layout) {
    if (const auto ec = files::create_folders(layout.DATA_DIR))
        throw DataLockError("Could not create the launcher's data folder: " +
                            files::describe(ec, layout.DATA_DIR));
    const auto path = data_lock_path(layout);
    const auto lock = files::lock_file(path);
    using Outcome = files::FileLock::Outcome;
    switch (lock.outcome) {
        case Outcome::held:
            return DataLock(lock.handle);
        case Outcome::busy:
            throw DataLockError(
                "Another copy of the launcher is extracting the game data into this folder "
                "right now (" +
                    files::path_to_utf8(layout.DATA_DIR) +
                    "). Nothing was changed. Wait until it has finished, then try again.",
                true);
        case Outcome::not_a_file:
            throw DataLockError(
                "The launcher's lock file is not a plain file (a link, a folder or a special "
                "file is in its place), so nothing was changed. Remove it, then try again: " +
                files::path_to_utf8(path));
        // Breaks out of the switch to the throw below, which describes lock.error for the lock
        // file's path.
        case Outcome::failed:
            break;
    }
    throw DataLockError("Could not lock the launcher's data folder for the extraction: " +
                        files::describe(lock.error, path));
}

}  // namespace launcher
