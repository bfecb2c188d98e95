/*
 * Replaces, reads, removes and sets aside files by name relative to an open directory descriptor,
 * and hashes bytes. A write runs each step only while err is 0, so the first failure skips the
 * rename and drops the temporary. No state is shared between calls; failures come back as errno
 * values, except from keepAside, which returns an empty name.
 */
#include "saved_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "fd.h"
#include "fixed_path.h"

static int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    // Interrupted before any byte was taken, so the same rest is tried again.
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? ENOSPC : errno;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int writeSavedFile(int dirFd, const char* name, std::string_view text) {
  std::string tmp = std::string(name) + ".tmp";
  // What a killed writer left at the temporary name is ours to replace.
  unlinkat(dirFd, tmp.c_str(), 0);
  Fd fd(openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return errno;
  int err = writeAll(fd.get(), text);
  // Synced before the rename; otherwise a crash could leave the final name on incomplete data.
  if (err == 0 && fsync(fd.get()) == -1) err = errno;
  if (err == 0 && close(fd.release()) == -1) err = errno;
  if (err == 0 && renameat(dirFd, tmp.c_str(), dirFd, name) == -1) err = errno;
  if (err != 0) {
    unlinkat(dirFd, tmp.c_str(), 0);
    return err;
  }
  return fsync(dirFd) == -1 ? errno : 0;
}

int readSavedFile(int dirFd, const char* name, std::string& text) {
  // O_NONBLOCK keeps a FIFO at this name from blocking the open before the check can refuse it.
  Fd fd(openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errno;
  if (checkFixedObject(fd.get(), false) == -1) return errno;
  text.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n == -1 && errno == EINTR) continue;
    if (n == -1) return errno;
    if (n == 0) return 0;
    text.append(buf, static_cast<size_t>(n));
  }
}

int removeSavedFile(int dirFd, const char* name) {
  if (unlinkat(dirFd, name, 0) == -1 && errno != ENOENT) return errno;
  return 0;
}

std::string keepAside(int dirFd, const char* name) {
  std::string base = std::string(name) + ".bad-" + std::to_string(time(nullptr));
  for (int k = 0; k < 100; ++k) {
    // With base "x.bad-100" the tries are "x.bad-100", "x.bad-100.1", up to "x.bad-100.99".
    std::string to = k == 0 ? base : base + "." + std::to_string(k);
    // Never over another one kept aside before.
    if (renameat2(dirFd, name, dirFd, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno != EEXIST) break;
  }
  return "";
}

uint64_t fingerprint(const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t h = 14695981039346656037ULL;
  for (size_t i = 0; i < n; ++i) {
    // XOR comes before the multiplication, which wraps modulo 2^64; swapping them changes every
    // nonempty input's result.
    h ^= p[i];
    h *= 1099511628211ULL;
  }
  return h;
}
