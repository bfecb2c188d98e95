// Exit statuses from the overseer's answers.
#include <gtest/gtest.h>

#include "exit_status.h"

namespace {

TEST(Answers, PerformedOrAlreadySoIsZeroRefusedIsOne) {
  struct Case {
    const char* answer;
    int status;
  } cases[] = {
      {"O ficheiro está agora a ser monitorizado.\n", EXIT_DONE},
      {"O ficheiro já estava a ser monitorizado.\n", EXIT_DONE},
      {"O ficheiro deixou de ser monitorizado.\n", EXIT_DONE},
      {"A string está agora a ser monitorizada nesse processo.\n", EXIT_DONE},
      {"A string já estava a ser monitorizada nesse processo.\n", EXIT_DONE},
      {"A string deixou de estar a ser monitorizada nesse processo.\n", EXIT_DONE},
      {"As entradas válidas nos últimos 60 segundos foram imprimidas na janela \"printer\".\n",
       EXIT_DONE},
      {"O ficheiro não existe.\n", EXIT_REFUSED},
      {"O ficheiro não estava a ser monitorizado.\n", EXIT_REFUSED},
      {"O ficheiro não pode ser lido.\n", EXIT_REFUSED},
      {"O ficheiro não é um ficheiro regular.\n", EXIT_REFUSED},
      {"Não foi possível iniciar a monitorização do ficheiro.\n", EXIT_REFUSED},
      {"O processo que monitorizava o ficheiro terminou.\n", EXIT_REFUSED},
      {"A string não estava a ser monitorizada nesse processo.\n", EXIT_REFUSED},
      // Unknown texts, or known ones cut short, are never taken for success.
      {"O ficheiro está agora a ser monitorizado.", EXIT_REFUSED},
      {"", EXIT_REFUSED},
      {"Feito.\n", EXIT_REFUSED},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyAnswer(c.answer), c.status) << c.answer;
}

}  // namespace
