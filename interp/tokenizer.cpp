/*
 * Splits a line in one pass, a character at a time, with two flags: one for a word begun and one
 * for open quotes.
 */
#include "tokenizer.h"

#include "i18n.h"

bool tokenizeLine(const std::string& line, std::vector<std::string>& words, std::string& err) {
  // After a failure words still holds those completed before it, so use it only on true.
  words.clear();
  std::string word;
  bool inWord = false;    // a word has begun (it may still be empty: "")
  bool inQuotes = false;  // between an opening and a closing double quote
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // Tested before the quote, so an escaped \" never opens or closes a quoted part.
    if (c == '\\') {
      if (i + 1 == line.size()) {
        err = tr("barra invertida (\\) no fim da linha; para uma barra invertida escreva \\\\");
        return false;
      }
      char e = line[++i];
      switch (e) {
        case 'n':
          word += '\n';
          break;
        case 't':
          word += '\t';
          break;
        case '\\':
          word += '\\';
          break;
        case '"':
          word += '"';
          break;
        default:
          err =
              strprintf(tr("sequência de escape desconhecida \\%c (as válidas são \\n, \\t, \\\\ e "
                           "\\\")"),
                        e);
          return false;
      }
      inWord = true;
    } else if (c == '"') {
      inQuotes = !inQuotes;
      inWord = true;
    } else if (!inQuotes && (c == ' ' || c == '\t')) {
      // Tests the flag, not the text: a "" b gives three words, the second empty, while a run of
      // blanks adds none.
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inQuotes) {
    err = tr("aspas por fechar: falta o \" final");
    return false;
  }
  if (inWord) words.push_back(word);
  return true;
}
