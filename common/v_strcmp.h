#pragma once

// Byte-wise, case-sensitive comparison of two NUL-terminated texts, shaped
// as a list comparator.
int v_strcmp(const void* s1, const void* s2);
