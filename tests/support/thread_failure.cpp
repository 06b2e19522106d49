#include "support/thread_failure.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>

namespace {

// Per thread: the servers of a test start threads of their own meanwhile.
thread_local int failing = 0;

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

// The program's own definition comes before the C library's, for the C++
// library's threads too; it hands on to the next one (the C library's, or a
// sanitizer's) unless threads are to fail.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) noexcept {
  if (failing > 0) return EAGAIN;
  static const auto next = reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
  return next ? next(thread, attributes, start, argument) : EAGAIN;
}

namespace korvela::test {

ThreadCreationFails::ThreadCreationFails() { ++failing; }
ThreadCreationFails::~ThreadCreationFails() { --failing; }

}  // namespace korvela::test
