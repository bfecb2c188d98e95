// The recent-occurrence report: a child of the watcher writes one block
// for a requested text from its copy of the history.
#pragma once

#include <initializer_list>
#include <string>

#include "output_slot.h"

// Forks the report child for the requested text, whose block goes to dest
// (the slot's target at the fork).  The child closes the loop's
// descriptors (loopFds), writes only its own block and ends; the loop
// goes on at once.  While the history is empty no block is due and no
// child is made.
void printNonMonitored(const std::string& text, Dest dest, std::initializer_list<int> loopFds);
