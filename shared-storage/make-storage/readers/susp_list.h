#pragma once
// The suspicious-file staging list: a process-wide list that reads list files, normalises
// each line and keeps only entries that no other entry covers by suffix. Single-threaded:
// one reader uses it at a time and clears it before and after use. Only the builder fills
// it, so running out of memory ends the process with [0003] / [0004].
//
// The list keeps its entries in the order they were kept; beside it an index of their
// reversed texts answers the suffix questions of a new line in O(length · log n), so a
// list of n lines costs O(n · length · log n) instead of comparing every line with every
// entry kept before it.
#include "rev_ordered_set_record.h"

// One staged entry (heap only, never stored).
struct SuspFileNode {
  char *text;
  SuspFileNode *next;
  SuspFileNode *prev;
};

void free_susp_list();
// 1 if b is a suffix of a (both non-empty), else 0.
int strstr_rev(const char *a, const char *b);
// 1 if text is to be dropped, 0 if it is to be appended; removes the entries text covers
// (an equal entry included, so a repeated entry takes the later place).
int chek_susp_file_substring(const char *text);
// Appends the entries of a list file; a missing or unreadable file adds nothing.
void add_susp_file_to_list(const char *path);
// Builds set from the list (nothing happens when the list is empty). 0, or -1 when the set
// or one of its entries could not be allocated.
int read_rev_ordered_set_from_list(RevOrderedSet *set, void *region);
// Clears the list, reads path into it, builds set, clears the list. Result as above.
int read_rev_ordered_set_from_file(const char *path, RevOrderedSet *set, void *region);
// Normalises one list line in place: cut at '#', trim spaces, tabs, CR and LF at both ends
// (the text is moved to the start of line). Returns line.
char *prepare_file_name(char *line);

// The first staged entry, or null when the list is empty (for inspection).
const SuspFileNode *susp_list_first();
