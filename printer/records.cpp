#include "records.h"

#include <cstdio>
#include <cstring>

#include "i18n.h"
#include "line_text.h"
#include "pattern.h"

namespace {

// The lines of a report block's header, around their quoted parts.
const std::string kReportStringHead = "Ocorrências nos últimos 60 segundos da string \"";
const std::string kReportFileHead = "no ficheiro \"";
const std::string kReportFileTail = "\":";
const std::string kReportNone = "Não houve ocorrências.";
// Bytes of a header's string, its closing quote included, beyond which
// it is no header: a requested string holds at most 255 bytes.
constexpr size_t kMaxHeaderString = 256;

bool startsWith(const std::string& s, const std::string& p) {
  return s.compare(0, p.size(), p) == 0;
}
bool endsWith(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// The length of the valid UTF-8 sequence at s[i], or 0 when there is none.
size_t utf8Length(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  size_t n;
  unsigned char lo = 0x80, hi = 0xbf;  // the second byte's range
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;  // no overlong form
    if (c == 0xed) hi = 0x9f;  // no surrogate
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  // The length test comes first: it keeps at(i + 1) inside s. For c3 a9, n is 2 and a9 lies in
  // 80..bf, so the result is 2.
  if (i + n > s.size() || at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((at(i + k) & 0xc0) != 0x80) return 0;
  return n;
}

void appendEscapedCodePoint(std::string& out, unsigned code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", code);
  out += buf;
}

}  // namespace

bool parsePrinterOptions(int argc, const char* const* argv, sPrinterOptions& o,
                         std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--time") {
      o.time = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--raw") {
      o.raw = true;
    } else if (startsWith(a, "-n")) {
      std::string n = a.size() > 2 ? a.substr(2) : (i + 1 < argc ? argv[++i] : "");
      if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos) {
        error = strprintf(tr("-n precisa de um número de linhas, não \"%s\""), n.c_str());
        return false;
      }
      o.backlog = std::stol(n);
    } else if (a.size() > 1 && a[0] == '-') {
      error = strprintf(tr("opção desconhecida \"%s\""), a.c_str());
      return false;
    } else {
      error = strprintf(tr("não aceita argumentos (\"%s\")"), a.c_str());
      return false;
    }
  }
  return true;
}

bool colourWanted(bool terminal, const char* noColor, const char* term) {
  if (!terminal) return false;
  if (noColor != nullptr && noColor[0] != '\0') return false;
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

std::string isoLocalTime(const timespec& t) {
  struct tm tm;
  localtime_r(&t.tv_sec, &tm);
  char date[48];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  // tm_gmtoff is in seconds east of UTC. The sign is printed apart, because -30 minutes has a zero
  // hour part that would lose it: -12600 s gives -210 and "-03:30".
  long off = tm.tm_gmtoff / 60;
  char out[96];
  std::snprintf(out, sizeof out, "%s.%03ld%c%02ld:%02ld", date, t.tv_nsec / 1000000,
                off < 0 ? '-' : '+', (off < 0 ? -off : off) / 60, (off < 0 ? -off : off) % 60);
  return out;
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20 || c == 0x7f) {
        appendEscapedCodePoint(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";  // not UTF-8
      ++i;
    } else if (n == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
      // A C1 control, which a terminal could take as a command.
      appendEscapedCodePoint(out, static_cast<unsigned char>(s[i + 1]));
      // In c2 80 to c2 9f the second byte equals the code point, so it was escaped without
      // decoding.
      i += 2;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
  return out;
}

// "string" as given (the text of a pattern shown as /TEXT/, /TEXT/i or
// "TEXT"i: pattern.h), "regex" and "ignore_case".
static void appendStringFields(std::string& r, std::string_view shown) {
  std::string_view text;
  unsigned flags = readShown(shown, text);
  r += "\"string\":" + jsonString(text) +
       ",\"regex\":" + ((flags & PATTERN_REGEX) != 0 ? "true" : "false") +
       ",\"ignore_case\":" + ((flags & PATTERN_IGNORE_CASE) != 0 ? "true" : "false");
}

std::string JsonRecords::match(const std::string& line, const sMatchLine& m, const char* type,
                               const std::string& time) const {
  std::string_view path = std::string_view(line).substr(0, m.pathEnd);
  std::string number = line.substr(m.numberBegin, m.numberEnd - m.numberBegin);
  std::string_view string = std::string_view(line).substr(m.bracket + 1, m.close - m.bracket - 1);
  std::string r = "{\"time\":" + jsonString(time) + ",\"type\":\"" + type +
                  "\",\"path\":" + jsonString(path) + ",\"line\":" + number + ",";
  appendStringFields(r, string);
  std::string bytes;
  bool cut = false;
  if (m.text != std::string::npos) {
    std::string_view shown = std::string_view(line).substr(m.text);
    // A text that is not of the watcher's escaping goes as it is.
    if (!decodeLineText(shown, bytes, cut)) {
      bytes = shown;
      cut = false;
    }
    r += ",\"text\":" + jsonString(bytes);
    if (cut) r += ",\"cut\":true";
  }
  r += "}\n";
  if (matches_ != nullptr && std::strcmp(type, "match") == 0)
    matches_->push_back(sMatchRecord{std::string(path), number, std::string(string),
                                     m.text != std::string::npos, bytes, cut, r});
  return r;
}

std::string JsonRecords::text(const std::string& line, const std::string& time) const {
  return "{\"time\":" + jsonString(time) + ",\"type\":\"text\",\"text\":" + jsonString(line) +
         "}\n";
}

bool JsonRecords::blockLine(const std::string& line, sMatchLine& m) const {
  return parseMatchLineOf(line, path_, string_, m);
}

// The held lines get the time of giving up, not that of their arrival; the empty ones are dropped.
std::string JsonRecords::giveUp(const std::string& time) {
  std::string out;
  for (const auto& l : held_)
    if (!l.empty()) out += text(l, time);
  held_.clear();
  state_ = State::Idle;
  return out;
}

std::string JsonRecords::again(const std::string& line, const std::string& time) {
  std::string out = giveUp(time);  // first: it leaves the state Idle
  // take runs only once more, since from Idle it does not come back here.
  return out + take(line, time);
}

std::string JsonRecords::take(const std::string& line, const std::string& time) {
  sMatchLine m;
  switch (state_) {
    case State::Idle:
      break;
    case State::Opened:
      if (line.empty()) return "";
      if (startsWith(line, kReportStringHead)) {
        held_ = {line};
        string_ = line.substr(kReportStringHead.size());
        state_ = State::String;
        return "";
      }
      state_ = State::Idle;
      break;
    case State::String:
      // The string may hold line feeds: its lines go on until the path's.
      if (startsWith(line, kReportFileHead) && endsWith(line, kReportFileTail) &&
          endsWith(string_, "\"")) {
        string_.pop_back();
        path_ = line.substr(kReportFileHead.size(),
                            line.size() - kReportFileHead.size() - kReportFileTail.size());
        held_.push_back(line);
        state_ = State::Path;
        return "";
      }
      // A match line, or more than a string can hold: no header after all.
      if (string_.size() < kMaxHeaderString && !parseMatchLine(line, m)) {
        string_ += '\n';
        string_ += line;
        held_.push_back(line);
        return "";
      }
      return again(line, time);
    case State::Path:
      if (line.empty()) {
        held_.clear();
        lines_ = 0;
        state_ = State::Lines;
        return "";
      }
      return again(line, time);
    case State::Lines:
      if (blockLine(line, m)) {
        ++lines_;
        return match(line, m, "report-line", time);
      }
      if (line == kReportNone && lines_ == 0) return "";
      if (line.empty()) {
        state_ = State::Ending;
        return "";
      }
      break;  // another watcher's line, between the block's
    case State::Ending: {
      std::string end = reportEnd(time);
      return line.empty() ? end : end + take(line, time);
    }
  }
  // Outside a block, or a line of another watcher's inside one.
  if (line.empty()) {
    if (state_ == State::Idle) state_ = State::Opened;
    return "";
  }
  if (parseMatchLine(line, m)) return match(line, m, "match", time);
  return text(line, time);
}

std::string JsonRecords::reportEnd(const std::string& time) {
  state_ = State::Idle;
  std::string r =
      "{\"time\":" + jsonString(time) + ",\"type\":\"report\",\"path\":" + jsonString(path_) + ",";
  appendStringFields(r, string_);
  return r + ",\"lines\":" + std::to_string(lines_) + "}\n";
}

std::string JsonRecords::finish(const std::string& time) {
  // A block whose last empty line has not come is taken as ended; one cut
  // short in its lines has had them written, and makes no end record.
  if (state_ == State::Ending) return reportEnd(time);
  if (state_ == State::Lines) {
    state_ = State::Idle;
    return "";
  }
  // In String and Path this writes the held header lines as text; in Idle and Opened nothing is
  // held.
  return giveUp(time);
}
