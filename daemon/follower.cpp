#include "follower.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fd.h"
#include "fixed_path.h"
#include "history.h"

namespace {

// For the span of one path check and open of what the path names: the
// file-system ids and the groups of owner (when it is another user), so
// that the kernel checks the owner's rights, on the file and on every
// directory on the way to it, ACLs included.  switched() is false when
// they could not be taken on (the watcher has not the right to): then
// nothing changed.  errno is kept across the return to the watcher's own.
class AsOwner {
 public:
  AsOwner(const Owner& owner, bool wanted) {
    if (!wanted || !owner.other) return;
    int n = getgroups(0, nullptr);
    if (n < 0) return;
    saved_.resize(static_cast<size_t>(n));
    n = getgroups(n, saved_.data());
    if (n < 0 || setgroups(owner.groups.size(), owner.groups.data()) == -1) return;
    saved_.resize(static_cast<size_t>(n));
    grouped_ = true;
    setfsgid(owner.gid);
    setfsuid(owner.uid);
    // Each call answers with the id in force before it.
    switched_ = static_cast<gid_t>(setfsgid(owner.gid)) == owner.gid &&
                static_cast<uid_t>(setfsuid(owner.uid)) == owner.uid;
  }
  ~AsOwner() {
    if (!grouped_) return;
    int e = errno;
    setfsuid(geteuid());
    setfsgid(getegid());
    setgroups(saved_.size(), saved_.data());
    errno = e;
  }
  AsOwner(const AsOwner&) = delete;
  AsOwner& operator=(const AsOwner&) = delete;
  bool switched() const { return switched_; }

 private:
  std::vector<gid_t> saved_;  // the watcher's own supplementary groups
  bool grouped_ = false;      // the owner's groups are in force
  bool switched_ = false;
};

// The note for a failed stat or open, err its cause: the owner's rights
// refused it (switched), the watcher's own, or the path is gone.
PathNote failure(int err, bool switched, bool gone) {
  if (gone) return PathNote::Gone;
  if (switched && (err == EACCES || err == EPERM)) return PathNote::Refused;
  return PathNote::Unreadable;
}

}  // namespace

bool ownerMayRead(const Owner& owner, const struct stat& st) {
  if (st.st_uid == owner.uid) return (st.st_mode & S_IRUSR) != 0;
  bool member = st.st_gid == owner.gid || std::find(owner.groups.begin(), owner.groups.end(),
                                                    st.st_gid) != owner.groups.end();
  return (st.st_mode & (member ? S_IRGRP : S_IROTH)) != 0;
}

PathVerdict judgePath(const PathStat& seen, const std::vector<GenerationFacts>& gens) {
  if (!seen.regular) return {};
  for (size_t i = 0; i < gens.size(); ++i)
    if (gens[i].current && gens[i].file == seen.file) return {PathCheck::Same, i};
  // A file that is still being read, back at the path.
  for (size_t i = 0; i < gens.size(); ++i)
    if (gens[i].reading && gens[i].file == seen.file) return {PathCheck::Back, i};
  return {};
}

PathNote judgeOpen(const OpenFacts& f) {
  if (f.statErr != 0)
    return failure(f.statErr, f.switched, f.statErr == ENOENT || f.statErr == ENOTDIR);
  if (!f.statRegular) return PathNote::NotRegular;
  if (f.openErr != 0) return failure(f.openErr, f.switched, f.openErr == ENOENT);
  if (!f.openedRegular) return PathNote::NotRegular;
  if (f.ownerByMode && !f.ownerMayRead) return PathNote::Refused;
  return PathNote::Followed;
}

size_t earlierHeld(const std::vector<GenerationFacts>& gens) {
  size_t earlier = 0;
  for (const auto& g : gens) earlier += g.current ? 0 : 1;
  return earlier;
}

size_t chooseVictim(const std::vector<GenerationFacts>& gens) {
  size_t victim = kNoVictim;
  for (size_t i = 0; i < gens.size(); ++i) {
    const GenerationFacts& g = gens[i];
    if (g.current) continue;
    if (!g.reading) return i;
    if (g.busy || g.touched) continue;
    if (victim == kNoVictim || g.lastChangeMs < gens[victim].lastChangeMs) victim = i;
  }
  return victim;
}

EarlierDue earlierDue(const GenerationFacts& g, int64_t tMs, time_t now) {
  EarlierDue due;
  if (g.current) return due;
  bool reading = g.reading;
  if (reading && !g.busy && !g.waiting) {
    int64_t quietFor = tMs - g.lastChangeMs;
    if (quietFor >= kQuietMs) {
      due.endReading = true;
      reading = false;
    } else {
      due.dueInMs = kQuietMs - quietFor;
    }
  }
  if (!reading) {
    double age = std::difftime(now, g.lastRecord);
    if (g.lastRecord == 0 || age > kHistSeconds)
      due.close = true;
    else
      due.dueInMs = static_cast<int64_t>((kHistSeconds + 1 - age) * 1000);
  }
  return due;
}

bool pathThroughLink(const char* path) {
  char* real = realpath(path, nullptr);
  bool linked = real == nullptr || std::strcmp(real, path) != 0;
  std::free(real);
  return linked;
}

Owner findOwner(const char* path, const struct stat& st) {
  Owner owner;
  uid_t me = geteuid();
  uid_t uid = st.st_uid;
  gid_t gid = st.st_gid;
  if (uid == me) {
    struct stat dir;
    if (stat(directoryOf(path).c_str(), &dir) == -1 || dir.st_uid == me) return owner;
    uid = dir.st_uid;
    gid = dir.st_gid;
  }
  owner.other = true;
  owner.uid = uid;
  owner.gid = gid;
  owner.groups = {gid};
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw;
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return owner;
  owner.gid = pw.pw_gid;
  int n = 0;
  getgrouplist(pw.pw_name, pw.pw_gid, nullptr, &n);  // says how many there are
  std::vector<gid_t> groups(static_cast<size_t>(std::max(n, 1)));
  owner.groups = {pw.pw_gid};
  if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) >= 0) {
    groups.resize(static_cast<size_t>(n));
    owner.groups = std::move(groups);
  }
  return owner;
}

size_t readBudget() {
  rlimit r;
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
    return std::clamp<size_t>(static_cast<size_t>(r.rlim_cur / 4), kLeastHeld, kMostHeld);
  return kMostHeld;
}

int openPath(const char* path, const Owner& owner, struct stat& st, PathNote& note, bool asOwner) {
  AsOwner as(owner, asOwner);
  OpenFacts f;
  f.switched = as.switched();
  // The note for what f found, with err as errno.
  auto refuse = [&](int err) {
    note = judgeOpen(f);
    errno = err;
    return -1;
  };
  if (stat(path, &st) == -1) {
    f.statErr = errno;
    return refuse(f.statErr);
  }
  f.statRegular = S_ISREG(st.st_mode);
  if (!f.statRegular) return refuse(EINVAL);
  Fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    f.openErr = errno;
    return refuse(f.openErr);
  }
  f.openedRegular = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  f.ownerByMode = asOwner && owner.other && !as.switched();
  if (f.openedRegular && f.ownerByMode) f.ownerMayRead = ownerMayRead(owner, st);
  note = judgeOpen(f);
  if (note == PathNote::Followed) return fd.release();
  return refuse(note == PathNote::NotRegular ? EINVAL : EACCES);
}
