/*
 * Builds the listing text in memory from the registry, head first, reading entries and their
 * strings without changing them.
 */
#include "status.h"

#include "protocol.h"
#include "registry.h"

std::string statusListing(PLL registry) {
  if (registry->head == nullptr) return LISTING_NO_FILES;
  std::string out;
  for (PNode n = registry->head; n != nullptr; n = n->next) {
    const sProcess* p = static_cast<const sProcess*>(n->data);
    out += "PID: " + std::to_string(p->pid) + "\nFILEPATH: " + p->filepath + "\nSTRINGS: ";
    if (PLL_size(p->strings) == 0) {
      out += LISTING_NO_STRINGS;
      out += '\n';
      continue;
    }
    for (PNode s = p->strings->head; s != nullptr; s = s->next) {
      out += '"';
      out += static_cast<const char*>(s->data);
      // Strings a and b give "a", "b" and then an empty line, which closes the entry's block.
      out += s->next != nullptr ? "\", " : "\"\n\n";
    }
  }
  return out;
}
