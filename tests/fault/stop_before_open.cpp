// Preloaded (LD_PRELOAD) into a program a test starts: the first time the
// program opens the path named by VIGILOG_STOP_BEFORE_OPEN, it stops itself
// with SIGSTOP just before the open, as a user's Ctrl-Z at that moment
// would stop it.  Continued (SIGCONT), the open goes on as asked.  Built
// without sanitizers: it is loaded before any runtime of the program's.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

bool stoppedOnce = false;

void stopIfAsked(const char* path) {
  const char* at = std::getenv("VIGILOG_STOP_BEFORE_OPEN");
  if (stoppedOnce || at == nullptr || path == nullptr || std::strcmp(at, path) != 0) return;
  stoppedOnce = true;
  raise(SIGSTOP);
}

// The mode argument, present only when the flags create a file.
mode_t modeOf(int flags, va_list ap) {
  bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return creates ? static_cast<mode_t>(va_arg(ap, unsigned)) : 0;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using Open2Fn = int (*)(const char*, int);

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeOf(flags, ap);
  va_end(ap);
  stopIfAsked(path);
  static OpenFn real = next<OpenFn>("open");
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeOf(flags, ap);
  va_end(ap);
  stopIfAsked(path);
  static OpenFn real = next<OpenFn>("open64");
  return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeOf(flags, ap);
  va_end(ap);
  stopIfAsked(path);
  static OpenAtFn real = next<OpenAtFn>("openat");
  return real(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeOf(flags, ap);
  va_end(ap);
  stopIfAsked(path);
  static OpenAtFn real = next<OpenAtFn>("openat64");
  return real(dir, path, flags, mode);
}

// What _FORTIFY_SOURCE makes of an open whose flags are not known at
// compile time.
int __open_2(const char* path, int flags) {
  stopIfAsked(path);
  static Open2Fn real = next<Open2Fn>("__open_2");
  return real(path, flags);
}

int __open64_2(const char* path, int flags) {
  stopIfAsked(path);
  static Open2Fn real = next<Open2Fn>("__open64_2");
  return real(path, flags);
}

}  // extern "C"
