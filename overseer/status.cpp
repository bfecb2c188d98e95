#include "status.h"

#include "registry.h"

std::string statusListing(PLL registry) {
  if (registry->head == nullptr) return "Não estão a ser monitorizados ficheiros.\n";
  std::string out;
  for (PNode n = registry->head; n != nullptr; n = n->next) {
    const sProcess* p = static_cast<const sProcess*>(n->data);
    out += "PID: " + std::to_string(p->pid) + "\nFILEPATH: " + p->filepath + "\nSTRINGS: ";
    if (PLL_size(p->strings) == 0) {
      out += "Não estão a ser monitorizadas strings.\n\n";
      continue;
    }
    for (PNode s = p->strings->head; s != nullptr; s = s->next) {
      out += '"';
      out += static_cast<const char*>(s->data);
      out += s->next != nullptr ? "\", " : "\"\n\n";
    }
  }
  return out;
}
