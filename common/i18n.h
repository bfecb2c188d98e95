// The system's texts in the user's language.
//
// The texts are written in the code as the system has them, in Portuguese:
// they are also the message ids of the catalog (domain "vigilog", one
// catalog, po/en.po, that gives each its English).  What the overseer and
// its watchers send (answers, the listing, match lines and report blocks)
// is never changed on the wire, in the fallback file or in --json; a
// client shows it translated, or as it is with --raw.
//
// The language is chosen as gettext chooses it: LANGUAGE (a list, first
// entry first), unless the messages' locale is C or POSIX; then LC_ALL,
// LC_MESSAGES, LANG.  Portuguese ("pt", "pt_PT", "pt_BR.UTF-8"...) shows
// the texts as they are; English, C, POSIX and every language without a
// catalog show English.  No locale needs to be installed: the catalog is
// read under C.UTF-8 (which glibc always has) with LANGUAGE set to en in
// our own environment (restoreUserLanguage gives a child the user's).
//
// The catalog is looked for beside the program (LOCALE/ in the build
// tree, where the programs lie side by side) and then in ../share/locale
// from it (an install).
#pragma once

#include <string>
#include <vector>

// The gettext domain.
inline constexpr const char* kTextDomain = "vigilog";

// Chooses the language from the environment; first thing in main.  The
// catalog is looked for in catalogDir when one is given (the tests').
void i18nInit(const char* catalogDir = nullptr);
// --raw: every text as it is from now on.
void i18nRaw();
// Whether texts are shown translated (English).
bool i18nTranslating();

// text in the user's language: its English from the catalog, or text
// itself (Portuguese, --raw, or a text the catalog lacks).
const char* tr(const char* text) __attribute__((format_arg(1)));
std::string tr(const std::string& text);
// A text that depends on a count n: one (n is 1) or many, in the user's
// language (the catalog's plural forms).  Its formats take n themselves.
const char* trn(const char* one, const char* many, unsigned long n) __attribute__((format_arg(1)))
__attribute__((format_arg(2)));
// text as it is, marked for the catalog: a text kept in a table or a
// constant and shown, with tr, where it is used.
constexpr const char* N_(const char* text) { return text; }

// printf into a string: a message made of a translated format and its
// parts, strprintf(tr("o ficheiro %s"), path), so that the catalog holds
// the whole sentence.
std::string strprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// env (NAME=VALUE entries, for a child's exec) with LANGUAGE as the user
// had it before i18nInit.
void restoreUserLanguage(std::vector<std::string>& env);

// The catalog's directory (the one given to bindtextdomain); "" when none
// was found.
const std::string& i18nCatalogDir();
