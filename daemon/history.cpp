/*
 * Keeps malloc'd pass records in a queue, added at the tail and freed from the head.
 */
#include "history.h"

#include <cstdlib>

// Stops at the first record young enough, so it relies on oldest-first order: at now 100, t 39
// goes, t 40 stays.
static void prune(PLL hist, time_t now) {
  while (hist->head != nullptr &&
         std::difftime(now, static_cast<Occurr>(hist->head->data)->t) > kHistSeconds)
    std::free(PLL_pop(hist));
}

int addOccurr(PLL hist, time_t now, int64_t offset, int64_t line, uint32_t gen) {
  Occurr last = hist->size > 0 ? static_cast<Occurr>(hist->tail->data) : nullptr;
  if (last != nullptr && last->t == now && last->gen == gen) {
    prune(hist, now);
    return 1;
  }
  Occurr o = static_cast<Occurr>(std::malloc(sizeof(sOccurrence)));
  if (o == nullptr) return 0;
  o->t = now;
  o->offset = offset;
  o->line = line;
  o->gen = gen;
  if (!PLL_enqueue(hist, o)) {
    std::free(o);
    return 0;
  }
  prune(hist, now);
  return 1;
}

Occurr firstRecent(PLL hist, time_t currT) {
  for (PNode n = hist->head; n != nullptr; n = n->next) {
    Occurr o = static_cast<Occurr>(n->data);
    // Expired records can still be here, since pruning happens only when a pass is added.
    if (std::difftime(currT, o->t) <= kHistSeconds) return o;
  }
  return nullptr;
}

void clearHistory(PLL hist) {
  while (hist->size > 0) std::free(PLL_pop(hist));
}
