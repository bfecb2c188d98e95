#include "highlight.h"

#include "i18n.h"

namespace {

const char* const PATH_COLOUR = "\033[36m";      // cyan
const char* const NUMBER_COLOUR = "\033[33m";    // yellow
const char* const STRING_COLOUR = "\033[1;31m";  // bold red
const char* const HEADER_COLOUR = "\033[1m";     // bold
const char* const RESET = "\033[0m";

// The two header lines of a report block, around their quoted part.
const std::string REPORT_STRING_HEAD = "Ocorrências nos últimos 60 segundos da string \"";
const std::string REPORT_STRING_TAIL = "\"";
const std::string REPORT_FILE_HEAD = "no ficheiro \"";
const std::string REPORT_FILE_TAIL = "\":";

bool startsWith(const std::string& s, const std::string& p) {
  return s.compare(0, p.size(), p) == 0;
}
bool endsWith(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

const std::string REPORT_NONE = N_("Não houve ocorrências.");

// The headers in the user's language: the quoted part in place of the %s.
const char* const STRING_HEADER = N_("Ocorrências nos últimos 60 segundos da string \"%s\"");
const char* const FILE_HEADER = N_("no ficheiro \"%s\":");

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
  std::string inner = colour + quoted(line, head, tail) + RESET + HEADER_COLOUR;
  return HEADER_COLOUR + headerWith(line, head, tail, format, inner) + RESET;
}

}  // namespace

std::string highlightLine(const std::string& line) {
  sMatchLine m;
  if (parseMatchLine(line, m)) {
    return PATH_COLOUR + line.substr(0, m.pathEnd) + RESET +
           line.substr(m.pathEnd, m.numberBegin - m.pathEnd) + NUMBER_COLOUR +
           line.substr(m.numberBegin, m.numberEnd - m.numberBegin) + RESET + " " + STRING_COLOUR +
           line.substr(m.bracket, m.close + 1 - m.bracket) + RESET + line.substr(m.close + 1);
  }
  if (line.size() >= REPORT_STRING_HEAD.size() + REPORT_STRING_TAIL.size() &&
      startsWith(line, REPORT_STRING_HEAD) && endsWith(line, REPORT_STRING_TAIL))
    return header(line, REPORT_STRING_HEAD, REPORT_STRING_TAIL, STRING_HEADER, STRING_COLOUR);
  if (line.size() >= REPORT_FILE_HEAD.size() + REPORT_FILE_TAIL.size() &&
      startsWith(line, REPORT_FILE_HEAD) && endsWith(line, REPORT_FILE_TAIL))
    return header(line, REPORT_FILE_HEAD, REPORT_FILE_TAIL, FILE_HEADER, PATH_COLOUR);
  return translateLine(line);
}

std::string translateLine(const std::string& line) {
  if (!i18nTranslating()) return line;
  if (isHeader(line, REPORT_STRING_HEAD, REPORT_STRING_TAIL))
    return headerWith(line, REPORT_STRING_HEAD, REPORT_STRING_TAIL, STRING_HEADER,
                      quoted(line, REPORT_STRING_HEAD, REPORT_STRING_TAIL));
  if (isHeader(line, REPORT_FILE_HEAD, REPORT_FILE_TAIL))
    return headerWith(line, REPORT_FILE_HEAD, REPORT_FILE_TAIL, FILE_HEADER,
                      quoted(line, REPORT_FILE_HEAD, REPORT_FILE_TAIL));
  if (line == REPORT_NONE) return tr(REPORT_NONE);
  return line;
}
