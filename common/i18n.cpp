/*
 * Decides from the environment whether messages go through gettext or are returned untouched.
 * i18nInit has to run before texts are shown: it saves the user's LANGUAGE, picks the language,
 * finds a catalog and only then sets translating, the flag that tr and trn test. If Portuguese is
 * chosen, no catalog is found or the locale cannot be set, the flag stays false. Since i18nInit
 * overwrites LANGUAGE in this process, restoreUserLanguage puts the saved value into a child's
 * environment.
 */
#include "i18n.h"

#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "cli.h"

namespace {

bool translating = false;
std::optional<std::string> userLanguage;  // LANGUAGE before i18nInit; none: unset
std::string catalogDir;

enum class Lang { Portuguese, English, Unknown };

Lang languageOf(std::string_view name) {
  // A code counts only when the name ends there or goes on with _, . or @: "pt_BR.UTF-8" is
  // Portuguese, "ptx" is Unknown.
  auto is = [&](std::string_view code) {
    return name.substr(0, code.size()) == code &&
           (name.size() == code.size() || std::strchr("_.@", name[code.size()]) != nullptr);
  };
  if (is("pt")) return Lang::Portuguese;
  if (is("en") || is("C") || is("POSIX")) return Lang::English;
  return Lang::Unknown;
}

const char* firstSet(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v != nullptr && *v != '\0') return v;
  }
  return nullptr;
}

bool portugueseChosen() {
  const char* loc = firstSet({"LC_ALL", "LC_MESSAGES", "LANG"});
  std::string_view locale = loc == nullptr ? "C" : loc;
  const char* list = std::getenv("LANGUAGE");
  if (list != nullptr && locale != "C" && locale != "POSIX") {
    std::string_view l = list;
    // Entries of unknown language are passed over: with LANGUAGE "fr:pt:en", fr is skipped and pt
    // decides, so en is not looked at. If none is known, the locale below decides.
    while (!l.empty()) {
      size_t colon = l.find(':');
      Lang g = languageOf(l.substr(0, colon));
      if (g != Lang::Unknown) return g == Lang::Portuguese;
      if (colon == std::string_view::npos) break;
      l.remove_prefix(colon + 1);
    }
  }
  return languageOf(locale) == Lang::Portuguese;
}

bool hasCatalog(const std::string& dir) {
  struct stat st;
  std::string mo = dir + "/en/LC_MESSAGES/" + kTextDomain + ".mo";
  return stat(mo.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string findCatalog() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  // readlink adds no terminating NUL, so the string is built from the length it returned.
  std::string dir(exe, static_cast<size_t>(n));
  dir.erase(dir.rfind('/') + 1);
  for (const char* rel : {"locale", "../share/locale"})
    if (hasCatalog(dir + rel)) return dir + rel;
  return "";
}

const char* translateCli(const char* text) { return tr(text); }

}  // namespace

void i18nInit(const char* dir) {
  translating = false;
  catalogDir.clear();
  static bool saved = false;  // the user's, not the one we set
  // A later call could find the "en" set below, so the user's value is taken on the first call
  // alone.
  if (!saved) {
    if (const char* v = std::getenv("LANGUAGE")) userLanguage = v;
    saved = true;
  }
  if (portugueseChosen()) return;
  catalogDir = dir != nullptr ? (hasCatalog(dir) ? dir : "") : findCatalog();
  if (catalogDir.empty()) return;
  // The messages' category alone: numbers are still read and written the
  // C way.  C.UTF-8 is not "C", so gettext honours LANGUAGE under it.
  if (std::setlocale(LC_MESSAGES, "C.UTF-8") == nullptr) return;
  setenv("LANGUAGE", "en", 1);
  bindtextdomain(kTextDomain, catalogDir.c_str());
  bind_textdomain_codeset(kTextDomain, "UTF-8");
  translating = true;
  cli::translate = translateCli;
}

void i18nRaw() {
  translating = false;
  cli::translate = nullptr;
}

bool i18nTranslating() { return translating; }

const char* tr(const char* text) {
  // gettext answers an empty id with the catalog's header, so an empty text must not reach it.
  if (!translating || text == nullptr || *text == '\0') return text;
  return dgettext(kTextDomain, text);
}

std::string tr(const std::string& text) { return tr(text.c_str()); }

const char* trn(const char* one, const char* many, unsigned long n) {
  if (!translating) return n == 1 ? one : many;
  return dngettext(kTextDomain, one, many, n);
}

// printf's own form, so that the compiler checks each call's arguments
// against its format (the format attribute in i18n.h): a parameter pack
// would lose that check.
std::string strprintf(const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  va_list ap;
  va_start(ap, format);
  char buf[512];
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return "";
  // n leaves out the NUL: 511 fits in buf, 512 does not and is formatted again, with ap restarted
  // because the first pass used it up.
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, format);
  std::vsnprintf(out.data(), out.size(), format, ap);
  va_end(ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

void restoreUserLanguage(std::vector<std::string>& env) {
  for (auto it = env.begin(); it != env.end();) {
    if (it->compare(0, 9, "LANGUAGE=") == 0) {
      it = env.erase(it);
    } else {
      ++it;
    }
  }
  // When LANGUAGE was unset at first, the child gets none, not an empty one.
  if (userLanguage) env.push_back("LANGUAGE=" + *userLanguage);
}

const std::string& i18nCatalogDir() { return catalogDir; }
