/*
 * Decides which matches lead to a run of the user's command and words what is said about those
 * runs; it starts no process itself. Options are parsed one at a time into sActionOptions and then
 * checked as a whole. Each match passes ActionGate, which keeps its state per pair of path and
 * string, and waits in the bounded ActionQueue until ActionRunner has a free job. For each action
 * started, actionEnvironment builds the child's environment, and the wait status of the ended
 * shell comes back through actionCouldNotStart and actionFailure. Times are milliseconds passed in
 * by the caller, so no clock is read here.
 */
#include "actions.h"

#include <sys/wait.h>

#include <cstring>

#include "i18n.h"

namespace {

// The names this module sets; an inherited one is never passed on.
constexpr const char* kOurNames[] = {"VIGILOG_PATH",      "VIGILOG_LINE", "VIGILOG_STRING",
                                     "VIGILOG_KIND",      "VIGILOG_TEXT", "VIGILOG_TIME",
                                     "VIGILOG_SUPPRESSED"};

bool startsWith(const std::string& s, const std::string& p) {
  return s.compare(0, p.size(), p) == 0;
}

// A positive whole number of at most 9 digits, or -1.
long parseCount(const std::string& s) {
  // The limit of 9 digits keeps std::stol from throwing on overflow, even where long has 32 bits;
  // signs and spaces are refused as non-digits.
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  long n = std::stol(s);
  return n > 0 ? n : -1;
}

// The value up to its first NUL byte: an environment entry ends there.
std::string beforeNul(const std::string& v) { return v.substr(0, v.find('\0')); }

// Milliseconds as seconds, "30" or "0.5".
std::string seconds(int64_t ms) {
  std::string s = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Adding 1000 keeps the leading zeros of the fraction: 50 ms gives "1050", then "050", and
    // "05" once the trailing zero goes. The remainder is not 0 here, so the loop below stops at a
    // non-zero digit.
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    while (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s;
}

// Gives "15 (SIGTERM)", or the bare number for a signal that has no abbreviation, such as a
// real-time one.
std::string signalName(int sig) {
  const char* n = sigabbrev_np(sig);
  return std::to_string(sig) + (n != nullptr ? std::string(" (SIG") + n + ")" : "");
}

}  // namespace

// Seconds as decimal text to milliseconds, without floating point: the fraction is padded to three
// digits, so "1.5" becomes 1 * 1000 + 500 = 1500. Returns -1 for "1.", ".5", more than three
// decimals, zero, or more than 86400 seconds. The length checks come before std::stoll, which
// therefore cannot throw.
int64_t parseSeconds(const std::string& s) {
  size_t dot = s.find('.');
  std::string whole = s.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : s.substr(dot + 1);
  if (whole.empty() || whole.size() > 5 || frac.size() > 3 ||
      whole.find_first_not_of("0123456789") != std::string::npos ||
      frac.find_first_not_of("0123456789") != std::string::npos ||
      (dot != std::string::npos && frac.empty()))
    return -1;
  while (frac.size() < 3) frac += '0';
  int64_t ms = std::stoll(whole) * 1000 + std::stoll(frac);
  return ms > 0 && ms <= 86400000 ? ms : -1;
}

// Returns how many arguments were used (2 for "--jobs 4", 1 for "--jobs=4"), 0 when argv[i] is
// none of these options, and -1 with error set. An option without its value leaves value empty,
// which each branch refuses. A refused value leaves the setting it was meant for as it was.
int parseActionOption(int argc, const char* const* argv, int i, sActionOptions& o,
                      std::string& error) {
  static const char* const kOptionNames[] = {"--exec", "--throttle", "--threshold", "--jobs",
                                             "--exec-timeout"};
  std::string a = argv[i];
  std::string name, value;
  int taken = 0;
  for (const char* n : kOptionNames) {
    if (a == n) {
      name = n;
      if (i + 1 < argc) value = argv[i + 1];
      taken = i + 1 < argc ? 2 : 1;
    } else if (startsWith(a, std::string(n) + "=")) {
      name = n;
      value = a.substr(name.size() + 1);
      taken = 1;
    }
  }
  if (taken == 0) return 0;
  if (name == "--exec") {
    if (value.empty()) {
      error = tr("--exec precisa de um comando");
      return -1;
    }
    o.command = value;
    return taken;
  }
  o.tuned = true;
  if (name == "--throttle" || name == "--exec-timeout") {
    int64_t ms = parseSeconds(value);
    if (ms < 0) {
      error = strprintf(tr("%s precisa de um número de segundos maior que 0, não \"%s\""),
                        name.c_str(), value.c_str());
      return -1;
    }
    (name == "--throttle" ? o.throttleMs : o.timeoutMs) = ms;
  } else if (name == "--threshold") {
    size_t slash = value.find('/');
    // "3/10" gives n = 3 and ms = 10000. Without a slash both are -1, and the test below refuses
    // them together.
    long n = slash == std::string::npos ? -1 : parseCount(value.substr(0, slash));
    int64_t ms = slash == std::string::npos ? -1 : parseSeconds(value.substr(slash + 1));
    if (n < 0 || n > kMaxThresholdCount || ms < 0) {
      error = strprintf(
          tr("--threshold precisa de N/SEGUNDOS (N de 1 a %ld, SEGUNDOS maior que 0), não \"%s\""),
          kMaxThresholdCount, value.c_str());
      return -1;
    }
    o.thresholdCount = n;
    o.thresholdMs = ms;
  } else {
    long j = parseCount(value);
    if (j < 0 || j > kMaxJobs) {
      error = strprintf(tr("--jobs precisa de um número de 1 a %d, não \"%s\""), kMaxJobs,
                        value.c_str());
      return -1;
    }
    o.jobs = static_cast<int>(j);
  }
  return taken;
}

// Asked of the finished options, because a tuning option may stand before --exec on the command
// line.
bool checkActionOptions(const sActionOptions& o, std::string& error) {
  if (o.tuned && !o.on()) {
    error = tr("--throttle, --threshold, --jobs e --exec-timeout só valem com --exec");
    return false;
  }
  return true;
}

// The threshold is tested before the throttle, so suppressed counts whole runs held back by the
// throttle, not arrivals short of the threshold. The count is handed over and zeroed with the next
// run admitted; on false the caller's variable is untouched.
bool ActionGate::admit(const std::string& path, const std::string& string, int64_t nowMs,
                       long& suppressed) {
  sKey& k = keys_[{path, string}];
  if (o_.thresholdCount > 0) {
    // Only the arrivals of the last interval count, and never more than
    // the N that make a run.
    k.recent.push_back(nowMs);
    while (nowMs - k.recent.front() > o_.thresholdMs) k.recent.pop_front();
    // With 3/10, arrivals at 0, 4000 and 9000 ms reach the count. With the third at 11000 the
    // first has expired and only two remain. The arrival just added has age 0, so the loop above
    // cannot empty the deque.
    if (static_cast<long>(k.recent.size()) < o_.thresholdCount) return false;
    k.recent.clear();  // the count starts again
  }
  if (o_.throttleMs > 0 && k.ran && nowMs - k.lastRun < o_.throttleMs) {
    ++k.suppressed;
    return false;
  }
  suppressed = k.suppressed;
  k.suppressed = 0;
  k.ran = true;
  k.lastRun = nowMs;
  return true;
}

// When full, the new action is refused and those already waiting keep their places.
bool ActionQueue::push(sAction a) {
  if (q_.size() >= max_) {
    ++unsaid_;
    ++total_;
    return false;
  }
  q_.push_back(std::move(a));
  return true;
}

// The queue must not be empty; startQueued checks that first.
sAction ActionQueue::pop() {
  sAction a = std::move(q_.front());
  q_.pop_front();
  return a;
}

// -1 means no unreported drop. 0 makes the first notice due at once; later ones keep
// kDropNoticeEveryMs between them, and drops in between add up in unsaid_. ActionRunner::timeoutMs
// uses this as a poll deadline.
int64_t ActionQueue::dropNoticeDue() const {
  if (unsaid_ == 0) return -1;
  return said_ ? saidAt_ + kDropNoticeEveryMs : 0;
}

// An empty result means nothing to say. force skips the wait but not the need for a drop, so the
// final call from endAll stays silent when none is pending.
std::string ActionQueue::dropNotice(int64_t nowMs, bool force) {
  int64_t due = dropNoticeDue();
  if (due < 0 || (!force && nowMs < due)) return "";
  std::string out =
      strprintf(trn("printer: --exec: fila de ações cheia: %ld registo ficou sem ação (a janela "
                    "mostrou-os)\n",
                    "printer: --exec: fila de ações cheia: %ld registos ficaram sem ação (a janela "
                    "mostrou-os)\n",
                    static_cast<unsigned long>(unsaid_)),
                unsaid_);
  unsaid_ = 0;
  said_ = true;
  saidAt_ = nowMs;
  return out;
}

std::vector<std::string> actionEnvironment(const char* const* env, const sAction& a) {
  std::vector<std::string> out;
  for (; env != nullptr && *env != nullptr; ++env) {
    bool ours = false;
    for (const char* n : kOurNames) {
      size_t len = std::strlen(n);
      // The "=" test compares the whole name, so a variable whose name merely begins with one of
      // ours is kept.
      if (std::strncmp(*env, n, len) == 0 && (*env)[len] == '=') ours = true;
    }
    if (!ours) out.emplace_back(*env);
  }
  const sMatchRecord& r = a.record;
  out.push_back("VIGILOG_PATH=" + beforeNul(r.path));
  out.push_back("VIGILOG_LINE=" + r.line);
  out.push_back("VIGILOG_STRING=" + beforeNul(r.string));
  out.emplace_back("VIGILOG_KIND=literal");
  out.push_back("VIGILOG_TIME=" + a.time);
  out.push_back("VIGILOG_SUPPRESSED=" + std::to_string(a.suppressed));
  // Left unset when the record has no text, so the command can tell that from an empty text.
  if (r.hasText) out.push_back("VIGILOG_TEXT=" + beforeNul(r.text));
  return out;
}

// The shell exits with 127 for a command not found and 126 for one it cannot execute; runShell
// also uses 127 for its own failures. A command that itself returns either status is classed the
// same way.
bool actionCouldNotStart(int status) {
  return WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127);
}

// timedOutMs is 0 for a run that kept within its limit. Only then is exit status 0 a success with
// an empty result; after a timeout even status 0 is reported.
std::string actionFailure(const sAction& a, int status, int64_t timedOutMs) {
  // Which run: its line, path and string, the last two quoted as JSON
  // strings, so that no byte of theirs can drive the terminal.
  std::string line = a.record.line, path = jsonString(a.record.path),
              str = jsonString(a.record.string), limit = seconds(timedOutMs);
  if (WIFEXITED(status)) {
    int st = WEXITSTATUS(status);
    if (st == 0 && timedOutMs == 0) return "";
    if (timedOutMs == 0)
      return strprintf(tr("printer: --exec: a ação da linha %s de %s (%s) terminou com o estado "
                          "%d\n"),
                       line.c_str(), path.c_str(), str.c_str(), st);
    return strprintf(tr("printer: --exec: a ação da linha %s de %s (%s) passou --exec-timeout "
                        "(%s s) e terminou com o estado %d\n"),
                     line.c_str(), path.c_str(), str.c_str(), limit.c_str(), st);
  }
  if (!WIFSIGNALED(status)) return "";
  std::string sig = signalName(WTERMSIG(status));
  if (timedOutMs == 0)
    return strprintf(tr("printer: --exec: a ação da linha %s de %s (%s) terminou pelo sinal %s\n"),
                     line.c_str(), path.c_str(), str.c_str(), sig.c_str());
  return strprintf(tr("printer: --exec: a ação da linha %s de %s (%s) passou --exec-timeout "
                      "(%s s) e terminou pelo sinal %s\n"),
                   line.c_str(), path.c_str(), str.c_str(), limit.c_str(), sig.c_str());
}

// The text promises not to repeat itself; ActionRunner keeps that promise with toldStartFailure_.
std::string actionStartFailure(const std::string& why) {
  return strprintf(
      tr("printer: --exec: o comando não pôde ser iniciado (%s); não se volta a dizer\n"),
      why.c_str());
}

std::string actionsLeftAtEnd(size_t queued) {
  return strprintf(
      trn("printer: --exec: ao terminar, %zu ação em fila ficou por correr\n",
          "printer: --exec: ao terminar, %zu ações em fila ficaram por correr\n", queued),
      queued);
}
