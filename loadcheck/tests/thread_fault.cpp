// Preloaded into loadcheck by its process tests: a thread that cannot be started, which the
// platform does not give root on demand.
//
//   LOADCHECK_FAIL_THREAD=n   the n-th pthread_create (counting from 1) fails with EAGAIN
//
// loadcheck starts its four pagers of the key table first; then the first connection's reader is
// the fifth thread and its hasher, started by that reader, the sixth.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using create_type = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<long> created{0};

long fail_at() {
    static const long n = [] {
        const char* text = std::getenv("LOADCHECK_FAIL_THREAD");
        return text != nullptr ? std::strtol(text, nullptr, 10) : 0L;
    }();
    return n;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
    static const auto real = reinterpret_cast<create_type>(dlsym(RTLD_NEXT, "pthread_create"));
    if (++created == fail_at()) return EAGAIN;
    return real(thread, attributes, start, argument);
}
