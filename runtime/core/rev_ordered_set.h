#pragma once
// Reverse-ordered set: a sorted array of reversed texts, so that file names and paths can
// be matched by their ends with a binary search. Lives on the heap or in a region.
#include <cstdint>

#include "rev_ordered_set_record.h"

// 0 on success; -1 when the array cannot be allocated or capacity × 8 does not fit in a
// signed 32-bit size (the set is then left unchanged).
int vesk_initialize_rev_ordered_set(RevOrderedSet *set, int32_t capacity, void *region);
void vesk_deallocated_rev_ordered_set(RevOrderedSet *set);
// Index of the entry (new or present); -1 when the set is full or the text cannot be
// allocated (the set is then unchanged).
int32_t vesk_rev_ordered_set_insert(RevOrderedSet *set, const char *text, uint32_t length);
int32_t vesk_rev_ordered_find(const RevOrderedSet *set, const char *text, uint32_t length);
int32_t vesk_rev_ordered_find_partial(const RevOrderedSet *set, const char *text, uint32_t length);
uint32_t vesk_rev_ordered_sub_find(const RevOrderedSet *set, const char *last, uint32_t length, int *not_found);
uint32_t vesk_rev_ordered_sub_find_partial(const RevOrderedSet *set, const char *last, uint32_t length, int *not_found);
int vesk_default_rev_compare_keys(const char *stored, const char *last, uint32_t length);
int vesk_partial_rev_compare_keys(const char *stored, const char *last, uint32_t length);
// Entry i of a set (a reversed, zero-terminated text); null when i >= count.
const char *vesk_rev_ordered_set_item(const RevOrderedSet *set, uint32_t i);

// Copies source (entries as stored, count and capacity) into destination, in the region or
// on the heap. -1 when the array or an entry cannot be copied.
int copy_rev_ordered_set_from_list(RevOrderedSet *destination, const RevOrderedSet *source, void *region);
