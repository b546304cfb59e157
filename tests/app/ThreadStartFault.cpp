// Interposes pthread_create for the whole test program: the executable's
// definition wins over the C library's (and a sanitizer's), and forwards to
// the next one in the lookup order unless the armed call is reached.
#include "ThreadStartFault.h"

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <pthread.h>

namespace tavi {

namespace {

std::atomic<int> armedCall{0};
std::atomic<int> callCount{0};

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

Create realCreate()
{
    static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    return next;
}

} // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    const int call = callCount.fetch_add(1) + 1;
    if (call == armedCall.load()) return EAGAIN;
    return realCreate()(thread, attr, start, arg);
}

namespace threadfault {

void failThreadStart(int n)
{
    callCount = 0;
    armedCall = n;
}

void reset()
{
    armedCall = 0;
    callCount = 0;
}

int calls()
{
    return callCount.load();
}

} // namespace threadfault

} // namespace tavi
