/*
 * Holds a POSIX mutex for a scope. The service and its plug-in objects keep plain
 * pthread_mutex_t fields, created with default attributes, as the platform's code does.
 */
#ifndef IMAGEEFFECT_SCOPEDMUTEX_H
#define IMAGEEFFECT_SCOPEDMUTEX_H

#include <pthread.h>

namespace android {

class ScopedMutex {
public:
    explicit ScopedMutex(pthread_mutex_t& mutex) : mMutex(mutex) { pthread_mutex_lock(&mMutex); }
    ~ScopedMutex() { pthread_mutex_unlock(&mMutex); }
    ScopedMutex(const ScopedMutex&) = delete;
    ScopedMutex& operator=(const ScopedMutex&) = delete;

private:
    pthread_mutex_t& mMutex;
};

}  // namespace android

#endif  // IMAGEEFFECT_SCOPEDMUTEX_H
