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
      {answers::FILE_ADDED, EXIT_DONE},
      {answers::FILE_ALREADY, EXIT_DONE},
      {answers::FILE_REMOVED, EXIT_DONE},
      {answers::STRING_ADDED, EXIT_DONE},
      {answers::STRING_ALREADY, EXIT_DONE},
      {answers::STRING_REMOVED, EXIT_DONE},
      {answers::REPORTED, EXIT_DONE},
      {answers::NO_FILE, EXIT_REFUSED},
      {answers::FILE_NOT_WATCHED, EXIT_REFUSED},
      {answers::UNREADABLE, EXIT_REFUSED},
      {answers::NOT_REGULAR, EXIT_REFUSED},
      {answers::START_FAILED, EXIT_REFUSED},
      {answers::WATCHER_GONE, EXIT_REFUSED},
      {answers::STRING_NOT_WATCHED, EXIT_REFUSED},
      {answers::PATH_CONTROL, EXIT_REFUSED},
      {answers::STRING_LINE_FEED, EXIT_REFUSED},
      {answers::FILE_AWAITED, EXIT_DONE},
      {answers::GLOB_ADDED, EXIT_DONE},
      {answers::GLOB_CAPPED, EXIT_DONE},
      {answers::GLOB_REMOVED, EXIT_DONE},
      {answers::NO_DIR, EXIT_REFUSED},
      {answers::AWAITED_NO_REPORT, EXIT_REFUSED},
      {answers::GLOB_ALREADY, EXIT_REFUSED},
      {answers::GLOB_NOT_WATCHED, EXIT_REFUSED},
      {answers::GLOB_IN_DIR, EXIT_REFUSED},
      {answers::GLOB_BAD, EXIT_REFUSED},
      // Unknown texts, or known ones cut short, are never taken for success.
      {answers::FILE_ADDED.substr(0, answers::FILE_ADDED.size() - 1), EXIT_REFUSED},
      {"", EXIT_REFUSED},
      {"Feito.\n", EXIT_REFUSED},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyAnswer(c.answer), c.status) << c.answer;
}

}  // namespace
