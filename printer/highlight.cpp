#include "highlight.h"

#include "i18n.h"

namespace {

const char* const kPathColour = "\033[36m";      // cyan
const char* const kNumberColour = "\033[33m";    // yellow
const char* const kStringColour = "\033[1;31m";  // bold red
const char* const kHeaderColour = "\033[1m";     // bold
const char* const kReset = "\033[0m";

// The two header lines of a report block, around their quoted part.
const std::string kReportStringHead = "Ocorrências nos últimos 60 segundos da string \"";
const std::string kReportStringTail = "\"";
const std::string kReportFileHead = "no ficheiro \"";
const std::string kReportFileTail = "\":";

bool startsWith(const std::string& s, const std::string& p) {
  return s.compare(0, p.size(), p) == 0;
}
bool endsWith(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

const std::string kReportNone = N_("Não houve ocorrências.");

// The headers in the user's language: the quoted part in place of the %s.
const char* const kStringHeader = N_("Ocorrências nos últimos 60 segundos da string \"%s\"");
const char* const kFileHeader = N_("no ficheiro \"%s\":");

bool isHeader(const std::string& line, const std::string& head, const std::string& tail) {
  return line.size() >= head.size() + tail.size() && startsWith(line, head) && endsWith(line, tail);
}

// The header line, whose quoted part lies between head and tail, in the
// user's language, with inner (the quoted part, as made for it) in its
// place, every byte of it as it is.
std::string headerWith(const std::string& line, const std::string& head, const std::string& tail,
                       const char* format, const std::string& inner) {
  if (!i18nTranslating()) return head + inner + tail;
  std::string f = tr(format);
  size_t at = f.find("%s");
  if (at == std::string::npos) return line;
  return f.substr(0, at) + inner + f.substr(at + 2);
}

std::string quoted(const std::string& line, const std::string& head, const std::string& tail) {
  return line.substr(head.size(), line.size() - head.size() - tail.size());
}

// A header, all of it bold, its quoted part in colour.
std::string header(const std::string& line, const std::string& head, const std::string& tail,
                   const char* format, const char* colour) {
  std::string inner = colour + quoted(line, head, tail) + kReset + kHeaderColour;
  return kHeaderColour + headerWith(line, head, tail, format, inner) + kReset;
}

}  // namespace

std::string highlightLine(const std::string& line) {
  sMatchLine m;
  if (parseMatchLine(line, m)) {
    return kPathColour + line.substr(0, m.pathEnd) + kReset +
           line.substr(m.pathEnd, m.numberBegin - m.pathEnd) + kNumberColour +
           line.substr(m.numberBegin, m.numberEnd - m.numberBegin) + kReset + " " + kStringColour +
           line.substr(m.bracket, m.close + 1 - m.bracket) + kReset + line.substr(m.close + 1);
  }
  if (line.size() >= kReportStringHead.size() + kReportStringTail.size() &&
      startsWith(line, kReportStringHead) && endsWith(line, kReportStringTail))
    return header(line, kReportStringHead, kReportStringTail, kStringHeader, kStringColour);
  if (line.size() >= kReportFileHead.size() + kReportFileTail.size() &&
      startsWith(line, kReportFileHead) && endsWith(line, kReportFileTail))
    return header(line, kReportFileHead, kReportFileTail, kFileHeader, kPathColour);
  return translateLine(line);
}

std::string translateLine(const std::string& line) {
  if (!i18nTranslating()) return line;
  if (isHeader(line, kReportStringHead, kReportStringTail))
    return headerWith(line, kReportStringHead, kReportStringTail, kStringHeader,
                      quoted(line, kReportStringHead, kReportStringTail));
  if (isHeader(line, kReportFileHead, kReportFileTail))
    return headerWith(line, kReportFileHead, kReportFileTail, kFileHeader,
                      quoted(line, kReportFileHead, kReportFileTail));
  if (line == kReportNone) return tr(kReportNone);
  return line;
}
