#include "file_window.h"

#include <linux/magic.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// The window a copy is under way in, and the lowest page found past the
// file's end (the window's end when none was).  One thread reads the
// watched file.
std::atomic<uintptr_t> gFrom{0};
std::atomic<uintptr_t> gTo{0};
std::atomic<uintptr_t> gCut{0};
uintptr_t gPageMask = 0;

void onBus(int /*sig*/, siginfo_t* si, void* /*context*/) {
  auto* at = static_cast<char*>(si->si_addr);
  auto a = reinterpret_cast<uintptr_t>(at);
  uintptr_t page = a & gPageMask;
  uintptr_t to = gTo.load();
  bool ours = a >= gFrom.load() && a < to;
  // Zeros in place of the pages past the file's end, so that the copy can
  // finish; anything else is the default action, when the fault comes
  // again.  (An anonymous mapping takes no descriptor: -1, as mmap asks.)
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED;
  void* zeros = MAP_FAILED;
  // cppcheck-suppress invalidFunctionArg
  if (ours) zeros = mmap(at - (a - page), to - page, PROT_READ, flags, -1, 0);
  if (zeros == MAP_FAILED) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGBUS, &dfl, nullptr);
    return;
  }
  if (page < gCut.load()) gCut.store(page);
}

void catchCuts() {
  static bool caught = false;
  if (caught) return;
  gPageMask = ~(static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) - 1);
  struct sigaction sa {};
  sa.sa_sigaction = onBus;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGBUS, &sa, nullptr);
  caught = true;
}

}  // namespace

bool readsExcludeWrites(int fd) {
  struct statfs s {};
  return fstatfs(fd, &s) == 0 && s.f_type == XFS_SUPER_MAGIC;
}

void FileWindow::release() {
  if (map_ != nullptr) munmap(map_, kWindow);
  map_ = nullptr;
  at_ = -1;
}

ssize_t FileWindow::copy(int fd, char* to, size_t len, int64_t offset) {
  int64_t base = offset & ~static_cast<int64_t>(kWindow - 1);
  if (base != at_) {
    release();
    catchCuts();
    void* m = mmap(nullptr, kWindow, PROT_READ, MAP_SHARED, fd, base);
    if (m == MAP_FAILED) return -1;
    map_ = static_cast<char*>(m);
    at_ = base;
  }
  size_t n = std::min(len, static_cast<size_t>(base + static_cast<int64_t>(kWindow) - offset));
  const char* from = map_ + (offset - base);
  auto end = reinterpret_cast<uintptr_t>(map_) + kWindow;
  gCut.store(end);
  gFrom.store(reinterpret_cast<uintptr_t>(map_));
  gTo.store(end);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(to, from, n);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  gTo.store(0);
  gFrom.store(0);
  uintptr_t cut = gCut.load();
  if (cut < end) {
    // The window holds zeros from the cut on: mapped again next time.
    auto f = reinterpret_cast<uintptr_t>(from);
    n = cut > f ? std::min<size_t>(n, cut - f) : 0;
    release();
  }
  // The page that holds a new end reads as zeros past it, without a
  // fault: only the bytes the file still has count.
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size < offset + static_cast<int64_t>(n))
    n = static_cast<size_t>(std::max<int64_t>(0, st.st_size - offset));
  return static_cast<ssize_t>(n);
}
