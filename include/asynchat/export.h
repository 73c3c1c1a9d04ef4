// ASYNCHAT_EXPORT marks what the library's ABI consists of: the public
// classes and functions. A shared build (ASYNCHAT_SHARED, which the CMake
// target and the pkg-config file pass on to every program built against it)
// compiles everything else with hidden visibility, so that only what is
// marked leaves the library. In a static build the mark is empty and a
// program that links the library into a shared object of its own decides
// for itself what that object exports.
#ifndef ASYNCHAT_EXPORT_H_
#define ASYNCHAT_EXPORT_H_

#if defined(ASYNCHAT_SHARED)
#define ASYNCHAT_EXPORT __attribute__((visibility("default")))
#else
#define ASYNCHAT_EXPORT
#endif

#endif  // ASYNCHAT_EXPORT_H_
