// The overseer's answer texts and fixed listing texts, byte for byte, as a
// peer sees them (without the NUL that ends each answer on the wire).  The
// tests state them here on their own, apart from the overseer's constants,
// so that a changed text fails them.
#pragma once

#include <string>

namespace answers {

inline const std::string NO_FILE = "O ficheiro não existe.\n";
inline const std::string UNREADABLE = "O ficheiro não pode ser lido.\n";
inline const std::string NOT_REGULAR = "O ficheiro não é um ficheiro regular.\n";
inline const std::string FILE_ALREADY = "O ficheiro já estava a ser monitorizado.\n";
inline const std::string FILE_ADDED = "O ficheiro está agora a ser monitorizado.\n";
inline const std::string START_FAILED = "Não foi possível iniciar a monitorização do ficheiro.\n";
inline const std::string FILE_NOT_WATCHED = "O ficheiro não estava a ser monitorizado.\n";
inline const std::string FILE_REMOVED = "O ficheiro deixou de ser monitorizado.\n";
inline const std::string STRING_ALREADY = "A string já estava a ser monitorizada nesse processo.\n";
inline const std::string STRING_ADDED = "A string está agora a ser monitorizada nesse processo.\n";
inline const std::string STRING_NOT_WATCHED =
    "A string não estava a ser monitorizada nesse processo.\n";
inline const std::string STRING_REMOVED =
    "A string deixou de estar a ser monitorizada nesse processo.\n";
inline const std::string REPORTED =
    "As entradas válidas nos últimos 60 segundos foram imprimidas na janela \"printer\".\n";
inline const std::string WATCHER_GONE = "O processo que monitorizava o ficheiro terminou.\n";
inline const std::string PATH_CONTROL = "O caminho do ficheiro contém caracteres de controlo.\n";
inline const std::string STRING_LINE_FEED = "A string contém uma quebra de linha.\n";
inline const std::string FILE_AWAITED =
    "O ficheiro ainda não existe; será monitorizado quando aparecer.\n";
inline const std::string NO_DIR = "O diretório do ficheiro não existe.\n";
inline const std::string AWAITED_NO_REPORT =
    "O ficheiro ainda não existe: não há linhas a listar.\n";
inline const std::string GLOB_ADDED = "Os ficheiros do padrão estão agora a ser monitorizados.\n";
inline const std::string GLOB_CAPPED =
    "Os ficheiros do padrão estão agora a ser monitorizados, até ao limite de ficheiros por "
    "padrão.\n";
inline const std::string GLOB_ALREADY = "O padrão já estava a ser monitorizado.\n";
inline const std::string GLOB_NOT_WATCHED = "O padrão não estava a ser monitorizado.\n";
inline const std::string GLOB_REMOVED = "O padrão deixou de ser monitorizado.\n";
inline const std::string GLOB_IN_DIR =
    "O padrão só pode ter *, ? ou [ na última componente do caminho.\n";
inline const std::string GLOB_BAD = "O padrão contém \"..\" ou um byte nulo.\n";
// A pattern request refused for its expression: the one that names where
// and why begins with PATTERN_INVALID, then ", na posição N" when a byte
// offset is named, then ": " and the reason, and ".\n".
inline const std::string PATTERN_INVALID = "A expressão regular não compila";
inline const std::string PATTERN_BACKREF =
    "A expressão regular tem uma referência para trás, que não é suportada.\n";
inline const std::string PATTERN_EMPTY =
    "A expressão regular pode corresponder à string vazia (ocorreria em todas as linhas).\n";
// The status listing when no file is watched, and an entry's strings when
// its file is watched for none.
inline const std::string EMPTY_LISTING = "Não estão a ser monitorizados ficheiros.\n";
inline const std::string LISTING_NO_STRINGS = "Não estão a ser monitorizadas strings.\n";
// An awaited file's line in its entry, and a glob's when no file matches.
inline const std::string LISTING_AWAITED =
    "ESPERA: o ficheiro ainda não existe; será monitorizado quando aparecer.\n";
inline const std::string LISTING_GLOB_NO_FILES = "Nenhum ficheiro corresponde ao padrão.\n";

}  // namespace answers
