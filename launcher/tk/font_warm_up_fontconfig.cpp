// fontconfig, as Xft (and with it Tk on X11) loads it at its first font. Its start-up is
// thread-safe: a font that Tk asks for before it is done is found all the same.
#include <fontconfig/fontconfig.h>

#include <system_error>
#include <thread>

#include "files/thread_annotations.h"
#include "launcher/tk/font_warm_up.h"

namespace tk::font_warm_up {
namespace {

// Joined at the latest when the process ends normally, so no thread is left running then.
struct Loading {
    files::Mutex mutex;
    bool started GUARDED_BY(mutex) = false;
    std::thread thread GUARDED_BY(mutex);
    ~Loading() {
        if (thread.joinable()) thread.join();
    }
} loading;

}  // namespace

void start() {
    files::MutexLock lock(loading.mutex);
    if (loading.started) return;
    loading.started = true;
    try {
        loading.thread = std::thread([] { FcInit(); });
    } catch (const std::system_error&) {
        // No thread: Tk loads it at its first font, as it would anyway.
    }
}

void finish() {
    files::MutexLock lock(loading.mutex);
    if (loading.thread.joinable()) loading.thread.join();
}

}  // namespace tk::font_warm_up
