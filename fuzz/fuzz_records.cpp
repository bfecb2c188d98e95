// Fuzz target: the line text that match lines carry, and the printer's
// JSON records of whatever the watchers write.
//
// The input: byte 0 is the length n of a line's text (the next n bytes);
// the rest is watcher output, cut into lines at its line feeds.
//   - The text, escaped as a watcher shows it, holds no control byte nor C1
//     control, stays within the limit and its mark, and decodes back to the
//     text (or to a head of it, when cut, never cut inside a UTF-8
//     sequence).  As the text
//     of a match line, the printer's record gives the same bytes back.
//   - Every line of output, fed to the printer's JSON records: every record
//     is one JSON object of a known type, valid UTF-8 without a control
//     byte (C1 included) outside its escapes, and no line makes more than
//     one record of its own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "json_value.h"
#include "line_text.h"
#include "records.h"

namespace {

const std::string kTime = "2026-12-24T22:10:03.042+00:00";

// True when s is valid UTF-8 with no control character (C0, DEL, C1).
FUZZ_REFERENCE bool cleanUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) return false;
      ++i;
      continue;
    }
    size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (n == 0 || c > 0xf4 || i + n > s.size()) return false;
    uint32_t cp = c & (0xff >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff) || (cp >= 0x80 && cp <= 0x9f))
      return false;
    i += n;
  }
  return true;
}

// The records in out: each one JSON object of a known type on a line of
// its own, clean; returns how many.
size_t checkRecords(const std::string& out) {
  size_t n = 0, from = 0;
  for (size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1) {
    std::string_view rec = std::string_view(out).substr(from, nl - from);
    FUZZ_CHECK(cleanUtf8(rec));
    auto j = testsys::parseJson(rec);
    FUZZ_CHECK(j && j->kind == testsys::Json::Kind::Object);
    FUZZ_CHECK(j->has("time") && (*j)["time"].text == kTime);
    FUZZ_CHECK(j->has("type"));
    const std::string& type = (*j)["type"].text;
    FUZZ_CHECK(type == "match" || type == "report-line" || type == "report" || type == "text");
    ++n;
  }
  FUZZ_CHECK(from == out.size());
  return n;
}

void checkLineText(std::string_view text) {
  std::string shown;
  appendLineText(shown, text);
  for (size_t i = 0; i < shown.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(shown[i]);
    FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    // No C1 control either (U+0080 to U+009F: 0xc2, then 0x80 to 0x9f).
    if (c == 0xc2 && i + 1 < shown.size())
      FUZZ_CHECK(static_cast<unsigned char>(shown[i + 1]) < 0x80 ||
                 static_cast<unsigned char>(shown[i + 1]) > 0x9f);
  }
  FUZZ_CHECK(shown.size() <= kLineTextMax + kLineTextCut.size());
  std::string bytes;
  bool cut = false;
  FUZZ_CHECK(decodeLineText(shown, bytes, cut));
  if (!cut) {
    FUZZ_CHECK(bytes == text);
  } else {
    FUZZ_CHECK(bytes.size() < text.size() && text.substr(0, bytes.size()) == bytes);
    // Never inside a UTF-8 sequence that was whole in the text.
    std::string_view rest = text.substr(bytes.size());
    if (cleanUtf8(text.substr(0, bytes.size() + std::min<size_t>(4, rest.size()))))
      FUZZ_CHECK((static_cast<unsigned char>(rest[0]) & 0xc0) != 0x80);
  }
  // Through a match line and the printer's record, the same bytes.
  JsonRecords rec;
  std::string out = rec.take("/v:     1 [s] " + shown, kTime);
  FUZZ_CHECK(checkRecords(out) == 1);
  auto j = testsys::parseJson(std::string_view(out).substr(0, out.size() - 1));
  FUZZ_CHECK(j && (*j)["type"].text == "match" && (*j)["string"].text == "s");
  FUZZ_CHECK(j->has("cut") == cut);
  // A text that is not valid UTF-8 comes back with U+FFFD in its place.
  if (cleanUtf8(bytes)) FUZZ_CHECK((*j)["text"].text == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t n = std::min<size_t>(data[0], size - 1);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view text = in.substr(1, n);
  // A long text from a short input: the text repeated.
  std::string longText(text);
  if (!text.empty())
    while (longText.size() < kLineTextMax + 8) longText += text;
  checkLineText(text);
  checkLineText(longText);

  JsonRecords rec;
  std::string_view output = in.substr(1 + n);
  size_t lines = 0, records = 0, from = 0;
  for (size_t nl; (nl = output.find('\n', from)) != std::string_view::npos; from = nl + 1) {
    std::string out = rec.take(std::string(output.substr(from, nl - from)), kTime);
    records += checkRecords(out);
    ++lines;
    // Each line makes at most one record of its own, with one more for a
    // block that it ends, and those of held header lines it gives up.
    FUZZ_CHECK(records <= 2 * lines);
  }
  records += checkRecords(rec.finish(kTime));
  FUZZ_CHECK(records <= 2 * lines + 1);
  return 0;
}
