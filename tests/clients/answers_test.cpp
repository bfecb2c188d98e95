// Exit statuses from the overseer's answers: the texts as the tests state
// them (answers.h of the test kit), so that a text changed in the code
// alone is taken for no known answer here.
#include "answers.h"

#include <gtest/gtest.h>

#include "exit_status.h"

namespace {

TEST(Answers, PerformedOrAlreadySoIsZeroRefusedIsOne) {
  struct Case {
    std::string answer;
    int status;
  } cases[] = {
      {answers::FILE_ADDED, kExitDone},
      {answers::FILE_ALREADY, kExitDone},
      {answers::FILE_REMOVED, kExitDone},
      {answers::STRING_ADDED, kExitDone},
      {answers::STRING_ALREADY, kExitDone},
      {answers::STRING_REMOVED, kExitDone},
      {answers::REPORTED, kExitDone},
      {answers::NO_FILE, kExitRefused},
      {answers::FILE_NOT_WATCHED, kExitRefused},
      {answers::UNREADABLE, kExitRefused},
      {answers::NOT_REGULAR, kExitRefused},
      {answers::START_FAILED, kExitRefused},
      {answers::WATCHER_GONE, kExitRefused},
      {answers::STRING_NOT_WATCHED, kExitRefused},
      {answers::PATH_CONTROL, kExitRefused},
      {answers::STRING_LINE_FEED, kExitRefused},
      {answers::FILE_AWAITED, kExitDone},
      {answers::GLOB_ADDED, kExitDone},
      {answers::GLOB_CAPPED, kExitDone},
      {answers::GLOB_REMOVED, kExitDone},
      {answers::NO_DIR, kExitRefused},
      {answers::AWAITED_NO_REPORT, kExitRefused},
      {answers::GLOB_ALREADY, kExitRefused},
      {answers::GLOB_NOT_WATCHED, kExitRefused},
      {answers::GLOB_IN_DIR, kExitRefused},
      {answers::GLOB_BAD, kExitRefused},
      // Unknown texts, or known ones cut short, are never taken for success.
      {answers::FILE_ADDED.substr(0, answers::FILE_ADDED.size() - 1), kExitRefused},
      {"", kExitRefused},
      {"Feito.\n", kExitRefused},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyAnswer(c.answer), c.status) << c.answer;
}

}  // namespace
