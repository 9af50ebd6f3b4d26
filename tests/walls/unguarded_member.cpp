// Must not compile under clang's lock analysis: a member guarded by a mutex, read without it.
#include "files/thread_annotations.h"

namespace {

struct Counter {
    files::Mutex mutex;
    int value GUARDED_BY(mutex) = 0;
};

}  // namespace

int read_without_lock(Counter& counter) {
    return counter.value;
}
