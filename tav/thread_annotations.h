// Lock contracts stated in the code: clang's thread-safety attributes, which
// clang checks with -Wthread-safety (the library's own sources are built
// with it under clang); other compilers see nothing.
//
//   KA_CAPABILITY(name)     a class whose objects are locks
//   KA_SCOPED_CAPABILITY    a class that holds a lock for its scope
//   KA_ACQUIRE(...)         the function takes the lock and keeps it
//   KA_TRY_ACQUIRE(r, ...)  takes it when the function returns r
//   KA_RELEASE(...)         the function gives the lock back
//   KA_REQUIRES(...)        the caller holds the lock
//
// Empty arguments name the object itself (`this`).
#pragma once

#if defined(__clang__)
#define KA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KA_THREAD_ANNOTATION(x)
#endif

#define KA_CAPABILITY(name) KA_THREAD_ANNOTATION(capability(name))
#define KA_SCOPED_CAPABILITY KA_THREAD_ANNOTATION(scoped_lockable)
#define KA_ACQUIRE(...) KA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KA_TRY_ACQUIRE(...) KA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define KA_RELEASE(...) KA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KA_REQUIRES(...) KA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
