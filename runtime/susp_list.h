#pragma once
// The suspicious-file staging list: a process-wide list that reads list files, normalises
// each line and keeps only entries that no other entry covers by suffix.
#include "rev_ordered_set_record.h"

void free_susp_list();
int strstr_rev(const char *a, const char *b);
int chek_susp_file_substring(const char *text);
void add_susp_file_to_list(const char *path);
void read_rev_ordered_set_from_list(RevOrderedSet *set, void *region);
void read_rev_ordered_set_from_file(const char *path, RevOrderedSet *set, void *region);
// Normalises one list line in place: cut at '#', trim spaces, tabs, CR and LF at both ends.
// Returns the start of the normalised text inside line.
char *prepare_file_name(char *line);
