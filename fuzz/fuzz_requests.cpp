// Fuzz target: the overseer's request decoding and command layer.
//
// The input is the byte stream an interpreter writes on PIPE_FROM_INT.  It
// is decoded three times with one decoder (reset between the passes, as on
// a reconnection): handed over whole, in random pieces of any size, and as
// the request loop reads it, at most need() bytes at a time out of random
// arrivals in the FIFO.  Each pass must yield exactly the requests of a
// plain reference reading of the framing.  The requests are then performed
// on the real registry, with watchers replaced by a fake whose starts and
// hand-overs fail at random, and every answer, every call on the watchers
// and every status listing (its strings escaped) is compared with a plain
// model of the registry.
// Everything derived at random comes from the input, so a run repeats.
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "expressions.h"
#include "fuzz_check.h"
#include "pattern.h"
#include "probe.h"
#include "protocol.h"
#include "registry.h"
#include "request_decoder.h"
#include "status.h"

namespace {

// What the run compared, printed as it ends: requests decoded (in all
// passes) and commands performed beside the model.
uint64_t requestsChecked = 0;
uint64_t commandsChecked = 0;

void printTotals() {
  std::fprintf(stderr, "checked: %llu decoded requests, %llu commands\n",
               static_cast<unsigned long long>(requestsChecked),
               static_cast<unsigned long long>(commandsChecked));
}

// One request as the reference reading finds it.
struct sRef {
  int cmd;
  std::string arg1;       // text of the first argument ("" when absent)
  std::string arg2;       // text of the second argument ("" when absent)
  unsigned flags = 0;     // a pattern request's: its flags field's first byte
  std::string arg2Bytes;  // the second argument's whole field, NULs and all
};

// The framing read plainly: code byte, then per field a length byte and its
// bytes, the text cut at the first NUL.  rest: bytes of a request left
// unfinished at the end (0 when the stream ends between requests).
std::vector<sRef> referenceDecode(const uint8_t* data, size_t size, size_t& rest) {
  std::vector<sRef> out;
  size_t pos = 0;
  rest = 0;
  while (pos < size) {
    size_t begin = pos;
    sRef r{data[pos++], "", "", 0, ""};
    int fields = fieldCount(r.cmd);
    bool whole = true;
    for (int f = 1; f < fields && whole; ++f) {
      if (pos >= size) {
        whole = false;
        break;
      }
      size_t len = data[pos++];
      if (size - pos < len) {
        whole = false;
        break;
      }
      const char* text = reinterpret_cast<const char*>(data + pos);
      std::string arg(text, strnlen(text, len));
      // A pattern request's fields: flags, path, text.
      int which = fields > 3 ? f - 1 : f;
      if (which == 0 && len > 0) r.flags = data[pos];
      if (which == 1) r.arg1 = arg;
      if (which == 2) {
        r.arg2 = arg;
        r.arg2Bytes.assign(text, len);
      }
      pos += len;
    }
    if (!whole) {
      rest = size - begin;
      break;
    }
    out.push_back(r);
  }
  return out;
}

// The request the decoder completed, checked against the reference one.
void checkRequest(const Request& got, const std::vector<sRef>& want, size_t& index) {
  FUZZ_CHECK(index < want.size());
  const sRef& w = want[index++];
  ++requestsChecked;
  FUZZ_CHECK(got.cmd == w.cmd);
  FUZZ_CHECK(memchr(got.buf1, '\0', MAX_ARG + 1) != nullptr);
  FUZZ_CHECK(memchr(got.buf2, '\0', MAX_ARG + 1) != nullptr);
  FUZZ_CHECK(got.buf1 == w.arg1);
  FUZZ_CHECK(got.buf2 == w.arg2);
  FUZZ_CHECK(got.flags == w.flags);
  FUZZ_CHECK(got.len2 == w.arg2Bytes.size());
}

// End of a pass: every request seen, and the decoder knows whether one is
// left unfinished.  Then it is reset as on a reconnection.
void endPass(RequestDecoder& d, const std::vector<sRef>& want, size_t index, size_t rest) {
  FUZZ_CHECK(index == want.size());
  FUZZ_CHECK(!d.complete());
  FUZZ_CHECK(d.partial() == (rest > 0));
  d.reset();
  FUZZ_CHECK(!d.partial() && d.need() == 1);
}

// Pass 1: everything in one call after another, each taking up to the end of
// one request.
void decodeWhole(RequestDecoder& d, const uint8_t* data, size_t size, const std::vector<sRef>& want,
                 size_t rest) {
  size_t index = 0;
  size_t pos = 0;
  while (pos < size) {
    size_t used = d.feed(data + pos, size - pos);
    FUZZ_CHECK(used <= size - pos);
    FUZZ_CHECK(used == size - pos || d.complete());
    pos += used;
    if (d.complete()) {
      checkRequest(d.request(), want, index);
      FUZZ_CHECK(d.need() == 0);
      FUZZ_CHECK(d.feed(data, size) == 0);  // nothing is taken until next()
      d.next();
    }
  }
  endPass(d, want, index, rest);
}

// Pass 2: pieces of random sizes, 1 byte included, regardless of need().
void decodePieces(RequestDecoder& d, const uint8_t* data, size_t size,
                  const std::vector<sRef>& want, size_t rest, Rng& rng) {
  size_t index = 0;
  size_t pos = 0;
  while (pos < size) {
    size_t piece = 1 + rng.below(rng.below(4) == 0 ? 600 : 8);
    if (piece > size - pos) piece = size - pos;
    size_t off = 0;
    while (off < piece) {
      size_t used = d.feed(data + pos + off, piece - off);
      FUZZ_CHECK(used == piece - off || d.complete());
      off += used;
      if (d.complete()) {
        checkRequest(d.request(), want, index);
        d.next();
      }
    }
    pos += piece;
  }
  endPass(d, want, index, rest);
}

// Pass 3: as the request loop reads the FIFO.  The writer's bytes arrive in
// random amounts; each read asks for need() bytes and gets what is there,
// at most that; the decoder takes all of it.
void decodeAsTheLoopReads(RequestDecoder& d, const uint8_t* data, size_t size,
                          const std::vector<sRef>& want, size_t rest, Rng& rng) {
  size_t index = 0;
  size_t pos = 0;
  while (pos < size) {
    size_t arrived = 1 + rng.below(rng.below(3) == 0 ? 520 : 3);
    if (arrived > size - pos) arrived = size - pos;
    size_t end = pos + arrived;
    while (pos < end) {
      size_t need = d.need();
      FUZZ_CHECK(need >= 1 && need <= MAX_ARG);
      size_t n = need < end - pos ? need : end - pos;
      FUZZ_CHECK(d.feed(data + pos, n) == n);
      pos += n;
      if (d.complete()) {
        checkRequest(d.request(), want, index);
        d.next();
      }
    }
  }
  endPass(d, want, index, rest);
}

// The plain model of the registry: entries newest first.
struct sModelEntry {
  std::string path;
  int pid;
  std::set<std::string> strings;   // std::string orders bytes as unsigned, as v_strcmp does
  std::set<std::string> patterns;  // their keys (pattern.h), likewise
};

// One call the commands made on the watchers, with what the fake answered.
struct sCall {
  enum Kind { START, KILL, HAND } kind;
  std::string text;  // START: the path; HAND: the text
  int pid;           // KILL, HAND: the watcher; START: the pid given, -1 for a failed start
  int sig;           // HAND: the signal
  bool ok;           // HAND: whether the hand-over succeeded
};

// Watchers that start and take texts or fail, as the input decides.
class FakeWatchers : public WatcherControl {
 public:
  explicit FakeWatchers(Rng& rng) : rng_(rng) {}
  sWatcher startWatcher(const char* path) override {
    int pid = rng_.below(8) == 0 ? -1 : nextPid_++;
    if (pid != -1) live.insert(pid);
    calls.push_back({sCall::START, path, pid, 0, pid != -1});
    return {pid, pid == -1 ? -1 : pid + 1000};
  }
  // These watchers end only when killed.
  bool watcherEnded(const sWatcher& w) override {
    FUZZ_CHECK(live.count(w.pid) == 1 && w.pidfd == w.pid + 1000);
    return false;
  }
  void killWatcher(const sWatcher& w) override {
    FUZZ_CHECK(live.erase(w.pid) == 1 &&
               w.pidfd == w.pid + 1000);  // only a started watcher, only once
    calls.push_back({sCall::KILL, "", w.pid, 0, true});
  }
  bool handOver(const sWatcher& w, int sig, std::string_view text) override {
    int pid = w.pid;
    FUZZ_CHECK(live.count(pid) == 1 && w.pidfd == pid + 1000);
    bool ok = rng_.below(6) != 0;
    calls.push_back({sCall::HAND, std::string(text), pid, sig, ok});
    return ok;
  }

  std::vector<sCall> calls;
  std::set<int> live;  // started and not killed

 private:
  Rng& rng_;
  int nextPid_ = 100;
};

// What probePath may find for a request of code cmd: the empty path never
// exists; anything else as the input decides.
ProbeResult probeFor(int cmd, const std::string& path, Rng& rng) {
  if (path.empty()) return PROBE_MISSING;
  switch (rng.below(10)) {
    case 0:
      return PROBE_MISSING;
    case 1:
      return PROBE_UNREADABLE;
    case 2:
      if (probeWantsRegular(cmd)) return PROBE_NOT_REGULAR;
      return PROBE_READABLE;
    default:
      return PROBE_READABLE;
  }
}

// A string as the listing shows it between its quotes, written plainly:
// each byte on its own, a C1 control (0xc2, then 0x80 to 0x9f) as a pair.
FUZZ_REFERENCE std::string modelListed(const std::string& s) {
  std::string out;
  char hex[16];
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else if (c == 0xc2 && i + 1 < s.size() &&
               (static_cast<unsigned char>(s[i + 1]) & 0xe0) == 0x80) {
      std::snprintf(hex, sizeof hex, "\\xc2\\x%02x", static_cast<unsigned char>(s[++i]));
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string modelListing(const std::vector<sModelEntry>& model) {
  if (model.empty()) return LISTING_NO_FILES;
  std::string out;
  for (const auto& e : model) {
    out += "PID: ";
    out += std::to_string(e.pid);
    out += "\nFILEPATH: ";
    out += e.path;
    out += "\nSTRINGS: ";
    if (e.strings.empty() && e.patterns.empty()) {
      out += LISTING_NO_STRINGS;
      out += '\n';
      continue;
    }
    const char* sep = "";
    for (const auto& s : e.strings) {
      out += sep;
      out += '"';
      out += modelListed(s);
      out += '"';
      sep = ", ";
    }
    for (const auto& k : e.patterns) {
      std::string shown = shownPattern(k);
      size_t textLen = k.size() - 1;
      out += sep;
      out += shown.substr(0, 1);
      out += modelListed(k.substr(1));
      out += shown.substr(1 + textLen);
      sep = ", ";
    }
    out += "\n\n";
  }
  return out;
}

// The answer and the watcher calls the model expects for one request, the
// fake's outcomes taken from the calls it recorded; applies the request to
// the model.
const char* modelPerform(const sRef& r, ProbeResult probe, std::vector<sModelEntry>& model,
                         const std::vector<sCall>& calls) {
  size_t c = 0;
  auto call = [&](sCall::Kind kind, int pid) -> const sCall& {
    FUZZ_CHECK(c < calls.size());
    const sCall& got = calls[c++];
    FUZZ_CHECK(got.kind == kind);
    if (pid != 0) FUZZ_CHECK(got.pid == pid);
    return got;
  };
  auto done = [&](const char* answer) {
    FUZZ_CHECK(c == calls.size());
    return answer;
  };
  if (r.cmd >= CMD_ADD_PATTERN && r.cmd <= CMD_PATTERN_REPORT) {
    unsigned flags = r.flags & (PATTERN_REGEX | PATTERN_IGNORE_CASE);
    sRef lit = r;
    lit.cmd = r.cmd - (CMD_ADD_PATTERN - CMD_ADD_STRING);
    if (flags == 0) return modelPerform(lit, probe, model, calls);
    if (r.arg2.find('\n') != std::string::npos) return done(ANS_STRING_LINE_FEED);
    static std::string refused;
    if (lit.cmd != CMD_REMOVE_STRING) {
      refused = patternRefusal(flags, r.arg2Bytes);
      if (!refused.empty()) return done(refused.c_str());
    }
    if (probe == PROBE_MISSING) return done(ANS_NO_FILE);
    if (probe == PROBE_UNREADABLE) return done(ANS_UNREADABLE);
    auto at = model.begin();
    while (at != model.end() && at->path != r.arg1) ++at;
    if (at == model.end()) return done(ANS_FILE_NOT_WATCHED);
    std::string key = patternKey(flags, r.arg2);
    auto hand = [&](int sig) {
      const sCall& h = call(sCall::HAND, at->pid);
      FUZZ_CHECK(h.sig == sig);
      FUZZ_CHECK(h.text == std::string(1, '\0') + key);
      return h.ok;
    };
    bool held = at->patterns.count(key) == 1;
    switch (lit.cmd) {
      case CMD_ADD_STRING:
        if (held) return done(ANS_STRING_ALREADY);
        if (!hand(SIG_ADD_STRING)) return done(ANS_WATCHER_GONE);
        at->patterns.insert(key);
        return done(ANS_STRING_ADDED);
      case CMD_REMOVE_STRING:
        if (!held) return done(ANS_STRING_NOT_WATCHED);
        if (!hand(SIG_REMOVE_STRING)) return done(ANS_WATCHER_GONE);
        at->patterns.erase(key);
        return done(ANS_STRING_REMOVED);
      default:
        return done(hand(SIG_REPORT) ? ANS_REPORTED : ANS_WATCHER_GONE);
    }
  }
  if (r.cmd > CMD_RECENT_REPORT) return done(nullptr);
  auto it = model.begin();
  while (it != model.end() && it->path != r.arg1) ++it;
  if (r.cmd == CMD_REMOVE_FILE) {
    if (it == model.end()) {
      if (probe == PROBE_MISSING) return done(ANS_NO_FILE);
      if (probe == PROBE_UNREADABLE) return done(ANS_UNREADABLE);
      return done(ANS_FILE_NOT_WATCHED);
    }
    call(sCall::KILL, it->pid);
    model.erase(it);
    return done(ANS_FILE_REMOVED);
  }
  if (r.cmd == CMD_ADD_FILE) {
    for (unsigned char b : r.arg1)
      if (b < 0x20 || b == 0x7f) return done(ANS_PATH_CONTROL);  // no NUL: the text ends there
  }
  if (r.cmd == CMD_RECENT_REPORT && r.arg2.find('\n') != std::string::npos)
    return done(ANS_STRING_LINE_FEED);
  if (probe == PROBE_MISSING) return done(ANS_NO_FILE);
  if (probe == PROBE_UNREADABLE) return done(ANS_UNREADABLE);
  if (r.cmd == CMD_ADD_FILE) {
    if (probe == PROBE_NOT_REGULAR) return done(ANS_NOT_REGULAR);
    if (it != model.end()) return done(ANS_FILE_ALREADY);
    const sCall& start = call(sCall::START, 0);
    FUZZ_CHECK(start.text == r.arg1);
    if (start.pid == -1) return done(ANS_START_FAILED);
    model.insert(model.begin(), sModelEntry{r.arg1, start.pid, {}, {}});
    return done(ANS_FILE_ADDED);
  }
  if (it == model.end()) return done(ANS_FILE_NOT_WATCHED);
  auto hand = [&](int sig) {
    const sCall& h = call(sCall::HAND, it->pid);
    FUZZ_CHECK(h.sig == sig);
    FUZZ_CHECK(h.text == r.arg2);
    return h.ok;
  };
  bool held = it->strings.count(r.arg2) == 1;
  switch (r.cmd) {
    case CMD_ADD_STRING:
      if (held) return done(ANS_STRING_ALREADY);
      if (!hand(SIG_ADD_STRING)) return done(ANS_WATCHER_GONE);
      it->strings.insert(r.arg2);
      return done(ANS_STRING_ADDED);
    case CMD_REMOVE_STRING:
      if (!held) return done(ANS_STRING_NOT_WATCHED);
      if (!hand(SIG_REMOVE_STRING)) return done(ANS_WATCHER_GONE);
      it->strings.erase(r.arg2);
      return done(ANS_STRING_REMOVED);
    default:
      return done(hand(SIG_REPORT) ? ANS_REPORTED : ANS_WATCHER_GONE);
  }
}

// Answers are compared as texts: each translation unit may hold its own copy
// of a literal.
bool sameAnswer(const char* a, const char* b) {
  return a == nullptr || b == nullptr ? a == b : std::strcmp(a, b) == 0;
}

bool isKnownAnswer(const char* a) {
  for (const sAnswer& known : kAnswerTable)
    if (sameAnswer(a, known.text)) return true;
  // The one answer that is not a fixed text: an expression that does not compile.
  return std::strncmp(a, ANS_PATTERN_INVALID, std::strlen(ANS_PATTERN_INVALID)) == 0;
}

// Performs the requests on the real registry beside the model.
void performAll(const std::vector<sRef>& requests, Rng& rng) {
  FUZZ_CHECK(registryInit());
  FakeWatchers watchers(rng);
  std::vector<sModelEntry> model;
  for (const sRef& r : requests) {
    Request req;
    req.cmd = r.cmd;
    std::memcpy(req.buf1, r.arg1.c_str(), r.arg1.size() + 1);
    std::memcpy(req.buf2, r.arg2.c_str(), r.arg2.size() + 1);
    req.flags = r.flags;
    req.len2 = static_cast<unsigned>(r.arg2Bytes.size());
    if (r.cmd == CMD_STATUS) {
      FUZZ_CHECK(statusListing(processes) == modelListing(model));
      continue;
    }
    ProbeResult probe = probeFor(r.cmd, r.arg1, rng);
    watchers.calls.clear();
    const char* got = performCommand(req, probe, watchers);
    const char* want = modelPerform(r, probe, model, watchers.calls);
    FUZZ_CHECK(sameAnswer(got, want));
    ++commandsChecked;
    bool answered =
        r.cmd <= CMD_RECENT_REPORT || (r.cmd >= CMD_ADD_PATTERN && r.cmd <= CMD_PATTERN_REPORT);
    FUZZ_CHECK(got == nullptr ? !answered : isKnownAnswer(got));
  }
  FUZZ_CHECK(statusListing(processes) == modelListing(model));
  FUZZ_CHECK(PLL_size(processes) == static_cast<int32_t>(model.size()));
  FUZZ_CHECK(watchers.live.size() == model.size());  // no watcher without its entry
  // Everything goes back through the removal command, so that a leak in
  // the add/remove cycle shows to the leak checker.
  for (const auto& e : model) {
    Request req;
    req.cmd = CMD_REMOVE_FILE;
    std::memcpy(req.buf1, e.path.c_str(), e.path.size() + 1);
    FUZZ_CHECK(sameAnswer(performCommand(req, PROBE_READABLE, watchers), ANS_FILE_REMOVED));
  }
  FUZZ_CHECK(PLL_size(processes) == 0 && watchers.live.empty());
  std::free(processes);
  processes = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kTotalsAtExit = std::atexit(printTotals) == 0;
  (void)kTotalsAtExit;
  size_t rest;
  std::vector<sRef> want = referenceDecode(data, size, rest);
  Rng rng(data, size);
  RequestDecoder d;
  decodeWhole(d, data, size, want, rest);
  decodePieces(d, data, size, want, rest, rng);
  decodeAsTheLoopReads(d, data, size, want, rest, rng);
  performAll(want, rng);
  return 0;
}
