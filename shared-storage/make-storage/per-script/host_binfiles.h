#pragma once
// The `mksbins` command: one relocatable image of rules per PHP script named by a rules
// file, plus the script list image that maps each script to its rule file.
#include <cstddef>

#include "storage_files.h"

// The base name of a script's rule file: VESK_SCRIPT_BASE_NAME_PREFIX + 64 lowercase
// hexadecimal digits of the SHA-256 of the script value and its terminating zero byte.
constexpr std::size_t HOST_BASE_NAME_LENGTH = VESK_SCRIPT_BASE_NAME_LENGTH;

// Writes the base name of the rule file of script into out, zero-terminated.
void host_script_base_name(const char *script, char (&out)[HOST_BASE_NAME_LENGTH + 1]);

// Runs the whole command in the current directory; 0 on success, every failure ends the
// process.
int mk_host_binfiles(const char *rules_file);
