/*
 * Starts programs in sessions of their own, waits for them with a deadline, and prepares the /tmp
 * and the files they meet. keepCheckoutDirs fills the shared list kept, from which mountFreshTmp
 * later rebuilds the hidden directories. A Session owns its process group from fork until its
 * destructor kills it, and reaped_ records that the leader's status has been collected. The timed
 * wait for a leader is built on waitFor.
 */
#include "system.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsys {

std::string binDir() { return VIGILOG_BIN_DIR; }
std::string sourceDir() { return VIGILOG_SOURCE_DIR; }

namespace {
struct sKept {
  std::string name;  // the entry of /tmp
  int fd;            // O_PATH descriptor of the directory
};
std::vector<sKept> kept;
}  // namespace

void keepCheckoutDirs() {
  for (const std::string& dir : {binDir(), sourceDir()}) {
    char* real = realpath(dir.c_str(), nullptr);
    std::string path = real != nullptr ? real : dir;
    std::free(real);
    if (path.rfind("/tmp/", 0) != 0) continue;
    // For /tmp/work/build the next slash is at 9, so four characters, work, are taken. Without a
    // further slash the count is huge and substr takes the rest.
    std::string name = path.substr(5, path.find('/', 5) - 5);
    bool known = false;
    for (const sKept& k : kept) known = known || k.name == name;
    // Programs and sources often share one entry; listed twice, its second mkdir in mountFreshTmp
    // would fail.
    if (known || name.empty()) continue;
    int fd = open(("/tmp/" + name).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd != -1) kept.push_back({name, fd});
  }
}

bool mountFreshTmp(std::string& why, const char* options) {
  if (mount("tmpfs", "/tmp", "tmpfs", 0, options) == -1) {
    why = std::string("mount tmpfs /tmp: ") + strerror(errno);
    return false;
  }
  for (const sKept& k : kept) {
    std::string at = "/tmp/" + k.name;
    // The new tmpfs hides the old path, but the link in /proc/self/fd still leads to the directory
    // the descriptor holds.
    std::string from = "/proc/self/fd/" + std::to_string(k.fd);
    if (mkdir(at.c_str(), 0755) == -1 ||
        mount(from.c_str(), at.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == -1) {
      why = "mount --bind " + at + ": " + strerror(errno);
      return false;
    }
  }
  return true;
}

std::vector<std::string> checkoutTmpEntries() {
  std::vector<std::string> names;
  for (const sKept& k : kept) names.push_back(k.name);
  return names;
}

Session::Session(const std::vector<std::string>& argv, const std::string& cwd, Stdio io,
                 const std::function<bool()>& inChild) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // Makes the child's pid its group id too, which is what lets killGroup signal -pid_.
    setsid();
    int null = open("/dev/null", O_RDWR);
    // The copies dup2 makes do not carry close-on-exec, so they survive the exec even when the
    // originals would not.
    dup2(io.in >= 0 ? io.in : null, 0);
    dup2(io.out >= 0 ? io.out : null, 1);
    dup2(io.err >= 0 ? io.err : null, 2);
    // The program gets 0, 1 and 2 only, as from a shell.
    close_range(3, ~0U, 0);
    // Dispositions and mask as a shell gives them: the test runner itself
    // ignores SIGPIPE, the programs under test must not inherit that.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(cwd.c_str()) == -1) _exit(126);
    if (inChild && !inChild()) _exit(125);
    execv(args[0], args.data());
    // _exit rather than exit, so that the child neither runs the test process's exit handlers nor
    // flushes its copied output buffers.
    _exit(127);
  }
}

// With pid_ at -1 the source's destructor does nothing, so the group has one owner.
Session::Session(Session&& o) noexcept : pid_(o.pid_), reaped_(o.reaped_) { o.pid_ = -1; }

Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    this->~Session();
    pid_ = o.pid_;
    reaped_ = o.reaped_;
    o.pid_ = -1;
  }
  return *this;
}

Session::~Session() {
  if (pid_ <= 0) return;
  // Sent even when the leader is already reaped, since others of its group may still run.
  killGroup(SIGKILL);
  if (!reaped_) {
    int st;
    wait(&st, 5000ms);
  }
  reapAll();
}

void Session::killGroup(int sig) {
  if (pid_ > 0) kill(-pid_, sig);
}

bool Session::wait(int* status, Millis timeout) {
  if (reaped_) return true;
  bool done = waitFor(
      [&] {
        pid_t r = waitpid(pid_, status, WNOHANG);
        // ECHILD means the leader was collected elsewhere, for instance by reapAll, which takes
        // any child. It counts as ended, but status is then not written, so callers should set it
        // beforehand.
        return r == pid_ || (r == -1 && errno == ECHILD);
      },
      timeout);
  if (done) reaped_ = true;
  return done;
}

bool Session::running() {
  if (reaped_) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  // Finding the leader ended also reaps it here, and its status is dropped; a later wait returns
  // true at once.
  if (r == pid_) reaped_ = true;
  return r == 0;
}

bool waitFor(const std::function<bool()>& cond, Millis timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    // One more look after the deadline, in case cond came true since the check above. Even a zero
    // timeout therefore tests it.
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(1ms);
  }
}

bool readUntil(int fd, std::string& data, const std::function<bool(const std::string&)>& pred,
               Millis timeout) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (!pred(data)) {
    auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    // A timeout or an interrupted poll goes back to the top, where pred and the deadline decide.
    if (r <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EAGAIN && errno != EINTR) {
      break;
    }
  }
  return pred(data);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // Copies until end of file rather than by size, because files in /proc commonly report a size of
  // 0.
  s << in.rdbuf();
  return s.str();
}

// Writes bytes to the file at path, opened with how (O_APPEND or O_TRUNC),
// made 0644 when missing.
static void putFile(const std::string& path, const std::string& bytes, int how) {
  int fd = open(path.c_str(), O_WRONLY | how | O_CREAT | O_CLOEXEC, 0644);
  if (fd == -1) return;
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) break;
    // write may take fewer bytes than asked, so the next round goes on from there.
    off += static_cast<size_t>(n);
  }
  close(fd);
}

void appendFile(const std::string& path, const std::string& bytes) {
  putFile(path, bytes, O_APPEND);
}

void writeFile(const std::string& path, const std::string& bytes) { putFile(path, bytes, O_TRUNC); }

void reapAll() {
  int st;
  // Stops at 0, when the children left are still running, or at -1, when there are none.
  while (waitpid(-1, &st, WNOHANG) > 0) {
  }
}

namespace {

bool writeProc(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd == -1) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

}  // namespace

std::function<bool()> withoutInotify(const char* limit) {
  return [limit] {
    // Both ids are read before unshare, because inside the new namespace they are unmapped until
    // the maps are written. For uid 1000 the map is "1000 1000 1".
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER) == -1) return false;
    // Without privileges the kernel accepts gid_map only once setgroups is denied, so this comes
    // first.
    writeProc("/proc/self/setgroups", "deny");
    if (!writeProc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !writeProc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      return false;
    return writeProc((std::string("/proc/sys/user/") + limit).c_str(), "0");
  };
}

}  // namespace testsys
