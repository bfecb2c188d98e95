// The answer texts of codes 0 to 4, sent on PIPE_TO_INT each with its NUL.
#pragma once

// Fixed texts that performCommand picks by the probe's result and the registry's state, and
// printAnswer sends with strlen + 1 bytes. A remove request gets this one only when its path is
// not watched.
inline constexpr const char* ANS_NO_FILE = "O ficheiro não existe.\n";
inline constexpr const char* ANS_UNREADABLE = "O ficheiro não pode ser lido.\n";
inline constexpr const char* ANS_NOT_REGULAR = "O ficheiro não é um ficheiro regular.\n";
// Given only while the entry's watcher still runs; after it has ended, adding the path starts a
// new one.
inline constexpr const char* ANS_FILE_ALREADY = "O ficheiro já estava a ser monitorizado.\n";
inline constexpr const char* ANS_FILE_ADDED = "O ficheiro está agora a ser monitorizado.\n";
// Also covers a lack of memory for the entry; an older entry for the path then stays.
inline constexpr const char* ANS_START_FAILED =
    "Não foi possível iniciar a monitorização do ficheiro.\n";
inline constexpr const char* ANS_FILE_NOT_WATCHED = "O ficheiro não estava a ser monitorizado.\n";
inline constexpr const char* ANS_FILE_REMOVED = "O ficheiro deixou de ser monitorizado.\n";
inline constexpr const char* ANS_STRING_ALREADY =
    "A string já estava a ser monitorizada nesse processo.\n";
inline constexpr const char* ANS_STRING_ADDED =
    "A string está agora a ser monitorizada nesse processo.\n";
inline constexpr const char* ANS_STRING_NOT_WATCHED =
    "A string não estava a ser monitorizada nesse processo.\n";
inline constexpr const char* ANS_STRING_REMOVED =
    "A string deixou de estar a ser monitorizada nesse processo.\n";
inline constexpr const char* ANS_REPORTED =
    "As entradas válidas nos últimos 60 segundos foram imprimidas na janela \"printer\".\n";
// Returned whenever handOver fails, which includes a watcher that did not take the text in time.
inline constexpr const char* ANS_WATCHER_GONE =
    "O processo que monitorizava o ficheiro terminou.\n";
