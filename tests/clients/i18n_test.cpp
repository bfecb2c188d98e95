// The system's texts in the user's language: which language the
// environment chooses, and the catalog the build made (build/locale), which
// must give every answer of the protocol, and the listing's two texts, an
// English of its own.  An answer added to common/protocol.h without its
// English in po/en.po fails here.
#include "i18n.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "protocol.h"

namespace {

// Sets the four variables (nullptr: unset) and chooses again.
void chooseWith(const char* language, const char* lcAll, const char* lcMessages, const char* lang) {
  auto put = [](const char* name, const char* v) {
    if (v == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, v, 1);
    }
  };
  put("LANGUAGE", language);
  put("LC_ALL", lcAll);
  put("LC_MESSAGES", lcMessages);
  put("LANG", lang);
  i18nInit(VIGILOG_TEST_LOCALEDIR);
}

TEST(Language, ChosenAsGettextChoosesIt) {
  struct Case {
    const char *language, *lcAll, *lcMessages, *lang;
    bool english;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, true},  // nothing set: C
      {nullptr, "C", nullptr, nullptr, true},
      {nullptr, "C.UTF-8", nullptr, nullptr, true},
      {nullptr, nullptr, nullptr, "POSIX", true},
      {nullptr, nullptr, nullptr, "en_GB.UTF-8", true},
      {nullptr, nullptr, nullptr, "pt_PT.UTF-8", false},  // installed or not
      {nullptr, nullptr, nullptr, "pt_BR", false},
      {nullptr, nullptr, nullptr, "pt", false},
      {nullptr, nullptr, nullptr, "de_DE.UTF-8", true},  // no catalog: English
      {nullptr, nullptr, nullptr, "ptx", true},
      {nullptr, nullptr, "pt_PT.UTF-8", "en_US.UTF-8", false},  // LC_MESSAGES over LANG
      {nullptr, "en_US.UTF-8", "pt_PT.UTF-8", nullptr, true},   // LC_ALL over both
      {"pt", "C.UTF-8", nullptr, nullptr, false},               // LANGUAGE under C.UTF-8
      {"pt", nullptr, nullptr, "en_US.UTF-8", false},
      {"en", nullptr, nullptr, "pt_PT.UTF-8", true},
      {"de:fr:pt_BR:en", nullptr, nullptr, "C.UTF-8", false},  // the first we have
      {"de:en:pt", nullptr, nullptr, "C.UTF-8", true},
      {"de", nullptr, nullptr, "pt_PT.UTF-8", false},  // none we have: the locale
      {"pt", "C", nullptr, nullptr, true},             // LANGUAGE is not read under C
      {"pt", nullptr, nullptr, "POSIX", true},
      {"", nullptr, nullptr, "pt_PT", false},
  };
  for (const auto& c : cases) {
    chooseWith(c.language, c.lcAll, c.lcMessages, c.lang);
    EXPECT_EQ(i18nTranslating(), c.english)
        << "LANGUAGE=" << (c.language ? c.language : "(unset)")
        << " LC_ALL=" << (c.lcAll ? c.lcAll : "(unset)")
        << " LC_MESSAGES=" << (c.lcMessages ? c.lcMessages : "(unset)")
        << " LANG=" << (c.lang ? c.lang : "(unset)");
  }
}

TEST(Language, EveryAnswerAndListingTextHasItsEnglish) {
  chooseWith(nullptr, "C.UTF-8", nullptr, nullptr);
  ASSERT_TRUE(i18nTranslating()) << "no catalog in " << VIGILOG_TEST_LOCALEDIR;
  std::vector<const char*> texts = {LISTING_NO_FILES, LISTING_NO_STRINGS, LISTING_AWAITED,
                                    LISTING_GLOB_NO_FILES};
  for (const sAnswer& a : answerTable) texts.push_back(a.text);
  for (const char* t : texts) {
    std::string en = tr(t);
    EXPECT_NE(en, t) << "no English in po/en.po for: " << t;
    // Shown in place of the answer: one line, as the answer is.
    ASSERT_FALSE(en.empty()) << t;
    EXPECT_EQ(en.back(), '\n') << t;
    EXPECT_EQ(en.find('\n'), en.size() - 1) << t;
  }
  // The refusal of an expression that does not compile is no fixed text:
  // its fixed words are translated where they stand.
  for (const char* words : {ANS_PATTERN_INVALID, ", na posição ", "contém um byte nulo",
                            "não é UTF-8 válido", MSG_PATTERN_TOO_LONG})
    EXPECT_STRNE(tr(words), words) << "no English in po/en.po for: " << words;
  // In Portuguese, and with --raw, every text as it is.
  chooseWith("pt", "C.UTF-8", nullptr, nullptr);
  for (const char* t : texts) EXPECT_STREQ(tr(t), t);
  chooseWith(nullptr, "C.UTF-8", nullptr, nullptr);
  i18nRaw();
  for (const char* t : texts) EXPECT_STREQ(tr(t), t);
}

TEST(Language, AChildGetsTheUsersLanguageList) {
  chooseWith("de:en", "C.UTF-8", nullptr, nullptr);
  std::vector<std::string> env = {"A=1", "LANGUAGE=en", "B=2"};
  restoreUserLanguage(env);
  // The list the process began with (at its first choice), never ours.
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(env[0], "A=1");
  EXPECT_EQ(env[1], "B=2");
  for (const auto& e : env) EXPECT_NE(e, "LANGUAGE=en");
}

}  // namespace
