#pragma once
// Per-script rules: the script list of the per-script directory and the rule files opened
// from it, one per script name, cached until the next reset. The public operations are
// declared in vesk_runtime.h.
#include <cstddef>
#include <cstdint>

#include "map_record.h"
#include "storage_files.h"
#include "vesk_runtime.h"

// The images' names and the base-name form are the builder's (storage_files.h); the dumps
// are made from them on the host.
inline constexpr const char *VESK_SCRIPT_RULES_DIR = "phptallow.compiled.rules/";
inline constexpr const char *VESK_SCRIPT_LIST_DUMP = "autorules.slistdump";
inline constexpr const char *VESK_SCRIPT_RULES_DUMP_EXT = ".sruledump";

// Whether the available bytes at text begin with a base name and its terminating zero
// byte. Reads no byte past text + available.
bool vesk_is_script_base_name(const char *text, std::size_t available);

// Cached value of a script whose rule file is missing or unusable.
inline constexpr uintptr_t VESK_NO_SCRIPT_RULES = UINTPTR_MAX;

static_assert(sizeof(ScriptRulesEntry) == 24);
static_assert(offsetof(ScriptRulesEntry, rules) == 0);
static_assert(offsetof(ScriptRulesEntry, region) == 8);
static_assert(offsetof(ScriptRulesEntry, release) == 16);

// Appends length bytes of text to buffer (size bytes) at buffer + size - *remaining, as
// far as *remaining allows, lowers *remaining by what was copied and terminates the text
// when room is left. A caller whose *remaining ends at 0 holds an unterminated buffer.
void vesk_strnadd(char *buffer, const char *text, std::size_t length, std::size_t size, std::size_t *remaining);

// The open script list (script name -> base name of its rule file), or null.
const MapRecord *vesk_script_list();
// The loaded-file cache: script name -> 8-byte entry pointer or VESK_NO_SCRIPT_RULES.
const MapRecord *vesk_script_rules_cache();
