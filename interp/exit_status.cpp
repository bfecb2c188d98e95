/*
 * Looks an answer's exact text up in kAnswerTable; unknown text counts as refused.
 */
#include "exit_status.h"

#include "protocol.h"

int classifyAnswer(const std::string& answer) {
  for (const sAnswer& a : kAnswerTable)
    if (answer == a.text) return a.performed ? kExitDone : kExitRefused;
  return kExitRefused;
}
