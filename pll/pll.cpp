/*
 * A singly linked list of caller-owned pointers, usable as stack, queue or sorted list. Nodes are
 * allocated and freed here, but the data never is: pop and remove hand it back. Operations that
 * add return 1, or 0 with the list unchanged.
 */
#include "pll.h"

#include <cstdlib>

PLL PLL_new(void) {
  PLL l = static_cast<PLL>(std::malloc(sizeof(sPLL)));
  if (l == nullptr) return nullptr;
  l->size = 0;
  l->head = nullptr;
  l->tail = nullptr;
  return l;
}

int32_t PLL_size(PLL l) { return l->size; }

PNode PLL_newPNode(void* data) {
  PNode n = static_cast<PNode>(std::malloc(sizeof(sPNode)));
  if (n == nullptr) return nullptr;
  n->data = data;
  n->next = nullptr;
  return n;
}

int PLL_push(PLL q, void* data) {
  if (q == nullptr) return 0;
  PNode n = PLL_newPNode(data);
  if (n == nullptr) return 0;
  n->next = q->head;
  q->head = n;
  // On an empty list tail may be stale, because PLL_pop leaves it alone; it counts only while head
  // is set.
  if (q->size == 0) q->tail = n;
  q->size++;
  return 1;
}

void* PLL_pop(PLL q) {
  if (q == nullptr || q->head == nullptr) return nullptr;
  PNode n = q->head;
  void* data = n->data;
  q->head = n->next;
  std::free(n);
  q->size--;
  return data;
}

int PLL_enqueue(PLL q, void* data) {
  if (q == nullptr) return 0;
  PNode n = PLL_newPNode(data);
  if (n == nullptr) return 0;
  if (q->head == nullptr) {
    q->head = n;
  } else {
    q->tail->next = n;
  }
  q->tail = n;
  q->size++;
  return 1;
}

void* PLL_search(PLL list, const void* whished, PLL_cmp cmp) {
  if (list == nullptr || cmp == nullptr) return nullptr;
  for (PNode n = list->head; n != nullptr; n = n->next)
    if (cmp(whished, n->data) == 0) return n->data;
  return nullptr;
}

// Unlinks the first match only; prev stays null when that is the head, and tail steps back when
// the last node goes.
void* PLL_remove(PLL list, const void* whished, PLL_cmp cmp) {
  if (list == nullptr || cmp == nullptr || list->head == nullptr) return nullptr;
  PNode prev = nullptr;
  PNode n = list->head;
  while (n != nullptr && cmp(whished, n->data) != 0) {
    prev = n;
    n = n->next;
  }
  if (n == nullptr) return nullptr;
  if (prev == nullptr) {
    list->head = n->next;
    if (list->size == 1) list->tail = nullptr;
  } else {
    prev->next = n->next;
    if (n == list->tail) list->tail = prev;
  }
  void* data = n->data;
  std::free(n);
  list->size--;
  return data;
}

// Keeps the list ascending by cmp, provided it already was, and refuses an equal element with 0,
// the same result as for failed memory; data then remains the caller's to free.
int PLL_insert(PLL q, void* data, PLL_cmp cmp) {
  if (q == nullptr) return 0;
  PNode prev = nullptr;
  PNode cur = q->head;
  int c = 0;
  // Inserting 2 into 1, 3 passes 1 and stops at 3 with c negative, so the node goes between them.
  while (cur != nullptr && (c = cmp(data, cur->data)) > 0) {
    prev = cur;
    cur = cur->next;
  }
  if (cur != nullptr && c == 0) return 0;
  PNode n = PLL_newPNode(data);
  if (n == nullptr) return 0;
  n->next = cur;
  if (prev == nullptr) {
    q->head = n;
  } else {
    prev->next = n;
  }
  if (cur == nullptr) q->tail = n;
  q->size++;
  return 1;
}

void PLL_map(PLL q, PLL_fn f) {
  if (q == nullptr || f == nullptr) return;
  // The next pointer is read after f returns, so f must not remove the current node.
  for (PNode n = q->head; n != nullptr; n = n->next) f(n->data);
}
