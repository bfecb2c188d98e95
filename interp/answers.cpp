#include "answers.h"

namespace {

// Every answer the overseer gives, with what it means.
struct sAnswerClass {
  const char* text;  // the answer, byte for byte, without its NUL
  int status;        // EXIT_DONE or EXIT_REFUSED
};

const sAnswerClass answerTable[] = {
    {"O ficheiro já estava a ser monitorizado.\n", EXIT_DONE},
    {"O ficheiro está agora a ser monitorizado.\n", EXIT_DONE},
    {"O ficheiro deixou de ser monitorizado.\n", EXIT_DONE},
    {"A string já estava a ser monitorizada nesse processo.\n", EXIT_DONE},
    {"A string está agora a ser monitorizada nesse processo.\n", EXIT_DONE},
    {"A string deixou de estar a ser monitorizada nesse processo.\n", EXIT_DONE},
    {"As entradas válidas nos últimos 60 segundos foram imprimidas na janela \"printer\".\n",
     EXIT_DONE},
    {"O ficheiro não existe.\n", EXIT_REFUSED},
    {"O ficheiro não estava a ser monitorizado.\n", EXIT_REFUSED},
    {"O ficheiro não pode ser lido.\n", EXIT_REFUSED},
    {"O ficheiro não é um ficheiro regular.\n", EXIT_REFUSED},
    {"Não foi possível iniciar a monitorização do ficheiro.\n", EXIT_REFUSED},
    {"O processo que monitorizava o ficheiro terminou.\n", EXIT_REFUSED},
    // Removing a string the file was not watched for: there was nothing to
    // remove, refused like removing a file that is not watched.
    {"A string não estava a ser monitorizada nesse processo.\n", EXIT_REFUSED},
};

}  // namespace

int classifyAnswer(const std::string& answer) {
  for (const auto& a : answerTable)
    if (answer == a.text) return a.status;
  return EXIT_REFUSED;
}
