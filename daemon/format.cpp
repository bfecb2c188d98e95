/*
 * Builds the opening of a report block and holds the process-wide switch that says whether match
 * lines show their text.
 */
#include "format.h"

namespace {
bool lineText = false;  // match lines carry the line's text
}  // namespace

void showLineText(bool on) { lineText = on; }
bool lineTextShown() { return lineText; }

std::string reportHeader(std::string_view text, std::string_view path) {
  std::string h = "\nOcorrências nos últimos 60 segundos da string \"";
  h.append(text);
  h.append("\"\nno ficheiro \"");
  h.append(path);
  h.append("\":\n\n");
  return h;
}
