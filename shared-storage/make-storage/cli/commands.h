#pragma once
// Command handlers reached from main's dispatch. Each result is the exit status.
int mk_mmap_dumpfile(const char *image_path, const char *dump_path);
int test_mmap_dumpfile(const char *dump_path, int quick);
int rules_whitelist_dumpfile(const char *whitelist_path);
void print_help(const char *argv0);
int vesk_main(int argc, char **argv);
