/*
 * Maps an answer to an exit status by exact match in answerTable.
 */
#include "exit_status.h"

#include "protocol.h"

int classifyAnswer(const std::string& answer) {
  for (const sAnswer& a : answerTable)
    if (answer == a.text) return a.performed ? EXIT_DONE : EXIT_REFUSED;
  return EXIT_REFUSED;
}
