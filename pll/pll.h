// pll: a singly linked list of untyped element pointers.
//
// The list owns its nodes, never its elements: whoever adds an element
// disposes of it after taking it back with PLL_pop or PLL_remove.  Users read
// the fields (to walk from head along next, or to take size) but change the
// list only through the operations.  No operation prints, ends the process,
// takes a lock or masks a signal; every refusal is a result (0 or null).
#pragma once

#include <cstdint>

typedef struct sPNode {
  void* data;           // the element, exactly as the caller passed it
  struct sPNode* next;  // the following node; null at the last node
} sPNode, *PNode;

typedef struct sPLL {
  int32_t size;  // number of nodes reachable from head
  PNode head;    // first node; null exactly when size is 0
  PNode tail;    // last node; meaningful only while size > 0
} sPLL, *PLL;

// Comparator: key first, stored element second; only the sign counts
// (negative: key orders before the element, 0: equal, positive: after).
typedef int (*PLL_cmp)(const void* key, const void* element);
typedef void (*PLL_fn)(void* element);

PLL PLL_new(void);                   // empty list, or null without memory
int32_t PLL_size(PLL l);             // l is never null
PNode PLL_newPNode(void* data);      // detached node, or null without memory
int PLL_push(PLL q, void* data);     // 1: data is first; 0: null list or no memory
void* PLL_pop(PLL q);                // first element taken out, or null
int PLL_enqueue(PLL q, void* data);  // 1: data is last; 0: null list or no memory
// Element nearest the head that compares equal to whished; the list is unchanged.
void* PLL_search(PLL list, const void* whished, PLL_cmp cmp);
// Like PLL_search, and the element found leaves the list.
void* PLL_remove(PLL list, const void* whished, PLL_cmp cmp);
// Ordered insertion: 1 when placed, 0 when an equal element is present,
// q is null or no memory.  cmp is never null.
int PLL_insert(PLL q, void* data, PLL_cmp cmp);
void PLL_map(PLL q, PLL_fn f);  // f on each element, head to tail
