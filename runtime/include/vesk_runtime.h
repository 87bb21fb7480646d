/*
 * vesk_runtime.h: the C interface of libvesk-runtime, the rule-evaluation runtime that the
 * PHP protection module links.
 *
 * Link with `pkg-config --cflags --libs vesk-runtime` (add `--static` for libvesk-runtime.a).
 *
 * Everything here is process-wide state without locks: call it from one thread per process.
 * The library never ends the process; it reports by result codes or null, and writes only
 * into its debug log, its listings and the whitelist dump.
 *
 * The header grows by sections, one per concern. Every function of the interface is
 * declared on one line that begins with VESK_API: the shared library exports exactly those
 * names and hides everything else.
 */
#ifndef VESK_RUNTIME_H
#define VESK_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VESK_API __attribute__((visibility("default")))
#define VESK_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define VESK_API
#define VESK_PRINTF(f, a)
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct timespec;
struct MapRecord; /* a string map (StrMap); the rules whitelist is one */

/* Size of every path buffer the library takes or fills. */
#define VESK_PATH_SIZE 4096

/* ==== Installation directory ===========================================================
 *
 * Every fixed file of the runtime (lock file, images, dumps, whitelists, the per-script
 * directory, "pd-combined-compiled") lives under one installation directory, by default
 * "/usr/share/vesk-php-opts/".
 *
 * vesk_set_install_dir points all of them at another directory, e.g. for tests or a
 * staging host. A trailing "/" is added when missing; null or "" restores the default.
 * Returns 0, or -1 (nothing changed) when the directory name is longer than
 * VESK_INSTALL_DIR_MAX characters. Call it before the files are used: already loaded data
 * (an attached storage, the exclude pattern) stays until it is reloaded.
 */
#define VESK_DEFAULT_INSTALL_DIR "/usr/share/vesk-php-opts/"
#define VESK_INSTALL_DIR_MAX 3072
VESK_API int vesk_set_install_dir(const char *directory);
/* The directory in use, always ending with "/". */
VESK_API const char *vesk_get_install_dir(void);

/* ==== Timing counters and request statistics ===========================================
 *
 * Rule evaluations add their elapsed time (monotonic clock, nanoseconds) to a counter per
 * 32-bit id, in one of two tables (rule table, debug table) of 1,024 ids each. Counting is
 * active only while both switches are non-zero. Id 0 is never counted: it marks a free
 * slot, and a rule without an id has id 0; adding under it changes nothing and gives 1.
 */
typedef struct VeskCounterSlot {
  uint32_t id;    /* 0: free */
  uint64_t total; /* nanoseconds */
} VeskCounterSlot;

#define VESK_COUNTER_SLOTS 1024

VESK_API uint64_t vesk_rdtsc(void);
VESK_API void vesk_counter_saver_set_active(int a, int b);
VESK_API int vesk_counter_saver_is_active(void);
/* Only while active: zeroes both totals and both tables. */
VESK_API void vesk_counter_saver_reset(void);
/* Stores the current time in *start; the first only while active. */
VESK_API void vesk_counter_saver_savetimer(uint64_t *start);
VESK_API void vesk_counter_saver_savetimer_alltime(uint64_t *start);
/* now - start, or 0 when start lies in the future. */
VESK_API uint64_t vesk_counter_saver_get_differ(uint64_t start);
/* Adds (now - start) to the id's counter: 1 done (or inactive, or id 0), 0 when the table
 * holds 1,024 other ids. A start in the future adds 0. */
VESK_API int vesk_counter_saver_add_rule(uint32_t id, uint64_t start);
VESK_API int vesk_dbgcounter_saver_add_rule(uint32_t id, uint64_t start);
/* While active: adds (now - *start) to the script / pattern-database total, *start = now. */
VESK_API void vesk_counter_saver_add_script(uint64_t *start);
VESK_API void vesk_counter_saver_add_pd(uint64_t *start);
VESK_API uint64_t vesk_counter_saver_global_counter_get(void);
VESK_API uint64_t vesk_counter_saver_global_counter_in_pd_get(void);
/* Slots in first-appearance order: iterate returns the slot at *position and advances it
 * (null when inactive or past the end); index returns the slot at a position or null. */
VESK_API const VeskCounterSlot *vesk_counter_saver_iterate(uint32_t *position);
VESK_API const VeskCounterSlot *vesk_dbgcounter_saver_iterate(uint32_t *position);
VESK_API const VeskCounterSlot *vesk_counter_saver_index(uint32_t position);
VESK_API const VeskCounterSlot *vesk_dbgcounter_saver_index(uint32_t position);
VESK_API uint32_t vesk_counter_saver_get_items(void);
VESK_API uint32_t vesk_dbgcounter_saver_get_items(void);
/* Home slot (0-1023) of an id. */
VESK_API uint32_t vesk_counter_saver_hash_long(uint32_t id);

VESK_API void vesk_packets_stats_rinit(void);
VESK_API void vesk_packets_stats_new_sent(void);
VESK_API uint64_t vesk_packets_stats_get_rinit_cnt(void);
/* 0: packets of the current request; 1: packets in total; anything else 0. */
VESK_API uint64_t vesk_packets_stats_by_id(int index);
VESK_API void vesk_connections_stats_new_conn(void);
VESK_API uint64_t vesk_connections_stats_get_total(void);

/* ==== Rules whitelist ===================================================================
 *
 * A whitelist map is a string map (struct MapRecord) of VESK_STRMAP_SIZE bytes; a C caller
 * reserves them zeroed and 8-aligned, e.g. `uint64_t map[VESK_STRMAP_SIZE / 8] = {0};`.
 * Reading a file replaces the previous whitelist buffer: release a filled map with
 * vesk_free_rules_whitelist first, and set the running script again afterwards so that
 * its entry is looked up in the new data (the name already set is enough, without force).
 * Until then the running script's entry from the earlier data is not used.
 */
#define VESK_STRMAP_SIZE 32
VESK_API int vesk_read_whitelist_from_file(struct MapRecord *map, const char *path);
/* 1 when rule_id must not fire for the running script. */
VESK_API int vesk_is_file_white_listed(uint32_t rule_id);
VESK_API void vesk_free_rules_whitelist(struct MapRecord *map);
VESK_API void vesk_free_wl_buffer(void);

/* ==== Request context: running script ==================================================
 *
 * vesk_set_cur_php_fname(name, map, force) sets the running script and selects its
 * rules-whitelist entry from map (null: the whitelist the attach read). A name that
 * begins with "[" is not a script: with force set it ends the running script, otherwise it
 * is ignored. A null name ends the running script. Without force, setting the name that
 * is already set changes nothing, except that its whitelist entry is looked up again when
 * a whitelist was read since (after every attach). Names are cut to 4,095 bytes.
 */
#define VESK_SCRIPT_NAME_SIZE 4096
VESK_API void vesk_set_cur_php_fname(const char *name, struct MapRecord *map, int force);
/* Cuts "script.php(12) : eval()'d code" and the like back to "script.php", in place. */
VESK_API void vesk_extract_correct_php_script_name(char *text);
VESK_API int vesk_isset_cur_php_fname(void);
VESK_API const char *vesk_get_cur_php_fname(void);
/* Both end the running script (name, length, token) and drop its whitelist entry; free
 * returns 0. */
VESK_API void vesk_reset_cur_php_fname(void);
VESK_API int vesk_free_cur_php_fname(void);

/* ==== Request context: call parameters =================================================
 *
 * Ten slots; a slot reads "PHPFP_A=" ... "PHPFP_J=" followed by the value. Values longer
 * than 1,024 bytes are cut to 1,023; a value stops at its first zero byte.
 */
#define VESK_PARAM_SLOTS 10
VESK_API int vesk_add_func_param_value_add_new(const char *text, int32_t length);
VESK_API int vesk_add_func_param_value_new(const char *text, int32_t length);
VESK_API int vesk_add_func_param_new(const char *text, int32_t length);
VESK_API void vesk_free_func_params_new(void);
/* Walk: start with *index = 0; each call returns the next value and its length; at the end
 * the result is null, *length 0 and *index -1. The _index_ form does not advance. */
VESK_API const char *vesk_get_params_new(int32_t *index, int32_t *length);
VESK_API const char *vesk_get_params_index_new(int32_t *index, int32_t *length);
VESK_API int32_t vesk_get_params_new_numb(void);
/* The slot with its label ("PHPFP_C=value"), or null. */
VESK_API const char *vesk_get_params_new_raw(int32_t index);

/* ==== Request context: server variables ================================================ */
typedef struct ParamNode {
  char *value;   /* at most 1,024 characters */
  char *name;    /* or null */
  int32_t index; /* 1 for the first node */
  struct ParamNode *next;
  int32_t length; /* length of value */
} ParamNode;

typedef struct ParamList {
  ParamNode *first;
  ParamNode *last;
  int32_t count;
  int32_t error; /* set when an append ran out of memory */
} ParamList;

/* 0, or -1 (and list->error set) when memory runs out. */
VESK_API int vesk_add_func_param_value_add(ParamList *list, const char *value, const char *name, int32_t length);
VESK_API int vesk_add_func_param_value(ParamList *list, const char *value, int32_t length);
VESK_API int vesk_add_func_param(ParamList *list, const char *value, int32_t length);
VESK_API void vesk_free_func_params(ParamList *list);
/* Rebuilds the global server list from the environment (or "/proc/self/environ"),
 * keeping only the request variables the checks read. */
VESK_API void vesk_init_global_server(void);
VESK_API void vesk_init_global_server_no_env(void);
VESK_API int vesk_add_value_to_global_server(const char *text, int32_t length);
VESK_API void vesk_clean_global_server(void);
VESK_API ParamList *vesk_get_global_server(void);
VESK_API int vesk_need_save_env_variable(const char *entry, int32_t length);
VESK_API const char *vesk_env_filter_check(const char *name, int32_t length);
/* A front end that keeps a request's variables elsewhere than in the environment (a
 * FastCGI server's parameters) fills the list itself: vesk_init_global_server_no_env, then
 * one vesk_add_named_value_to_global_server for each name of the set that the request has.
 * vesk_server_variable_name gives the set's names for index 0, 1, ... and null past the
 * last. The add keeps "NAME=value" (cut to 1,024 characters, as an environment entry is;
 * value stops at length or at a zero byte) and returns 1, 0 when name is not in the set
 * (nothing added), or -1 when memory runs out. */
VESK_API const char *vesk_server_variable_name(int index);
VESK_API int vesk_add_named_value_to_global_server(const char *name, const char *value, size_t length);
/* The value (the text after "NAME=") of the list's first entry of that name, or null;
 * *length (when given) its length, 0 for none. */
VESK_API const char *vesk_get_global_server_value(const char *name, int32_t *length);

/* ==== Request context: prepared buffer =================================================
 *
 * Up to 80 request texts, fixed once per request, then up to 100 entries in all with the
 * texts of the current call. Texts are cut to 4,095 characters.
 */
VESK_API void vesk_clear_prepared_buffer(void);
/* 1 added, 0 for a null text, -1 when full. */
VESK_API int vesk_add_prepared_buffer_req_data(const char *text);
VESK_API void vesk_fix_prepared_buffer(void);
VESK_API int vesk_add_prepared_buffer_dyn_data(const char *text);
VESK_API void vesk_restore_buffer_for_dynamic(void);
VESK_API int vesk_is_prepared_buffer_fixed(void);
VESK_API int vesk_prepared_buffer_length(void);
VESK_API const char *vesk_prepared_buffer_get(int index);

/* ==== Request context: call history ====================================================
 *
 * One character per recent call, newest first, each followed by "|" ("c|b|a|"), at most
 * 512 entries. Up to `limit` calls that add no entry (anyop) fold a repeated category
 * into the newest entry.
 */
VESK_API void vesk_queue_buffer_init(uint64_t limit);
VESK_API void vesk_queue_buffer_add(char category);
VESK_API void vesk_queue_buffer_anyop(void);
VESK_API void vesk_queue_buffer_uppercase_last(void);
VESK_API char *vesk_queue_buffer_string(void);
VESK_API uint64_t vesk_queue_buffer_string_len(void);

/* ==== Request context: RCE log mode ==================================================== */
VESK_API void vesk_set_logger_rce(void);
VESK_API void vesk_reset_logger_rce(void);
VESK_API int vesk_is_rce_logger_log_mode(void);

/* ==== Request context: diagnostics =====================================================
 *
 * The debug log appends to "<prefix>.<pid>". Mode 1: "[sec.ms] message\n"; mode 2: the
 * same without the line feed; mode 0: the message alone; any other mode: message + "\n".
 * Listings go to standard output.
 */
VESK_API void vesk_write_debug_log(const char *prefix, int mode, const char *format, ...) VESK_PRINTF(3, 4);
VESK_API void vesk_print_params(const ParamNode *first, const char *function_name, const char *prefix);
VESK_API void vesk_print_params_new(const char *function_name, const char *prefix);
VESK_API void vesk_print_func_dict(void);
VESK_API void vesk_print_func_dict_letter(void);
VESK_API void vesk_print_groups_dict(void);
VESK_API void vesk_check_test_enabled(void);
VESK_API int vesk_is_test_env_enabled(void);
VESK_API uint32_t vesk_make_anyop_old(uint32_t a, uint32_t b);

/* ==== Paths, danger marks and the exclude pattern ======================================
 *
 * Path buffers are VESK_PATH_SIZE bytes. vesk_resolve_path normalises lexically ("//",
 * "/./", "/../", a final "/"); vesk_realpath_local resolves against a base directory
 * without touching files; vesk_translate_to_real_path also canonicalises an existing file
 * (0 done, 1 otherwise). A result that does not fit its buffer is a failure, never cut.
 */
VESK_API char *vesk_resolve_path(const char *path, char *output);
VESK_API char *vesk_realpath_local(const char *path, const char *base, char *output, size_t size);
VESK_API int vesk_translate_to_real_path(const char *path, const char *base, char *output, size_t size);
/* 64 lowercase hex digits of SHA-256; _ex writes no terminator, vesk_get_sha256 does. */
VESK_API void vesk_make_sha256_ex(const void *data, size_t length, char *output);
VESK_API void vesk_get_sha256(const char *text, char *output);

/* Danger marks: a directory with one entry per marked file, named by the SHA-256 of the
 * file's absolute path. Returns the directory's descriptor, -1 when none is open (0 for
 * an empty path, which configures no directory). */
VESK_API int vesk_set_malware_directory_config(const char *directory);
/* 1 when path (relative to the script's directory), or the target of that symbolic link,
 * is marked in the directory open as dir_fd. */
VESK_API int vesk_check_if_file_marked_as_danger(const char *path, const char *script_name, int dir_fd);
VESK_API int vesk_precheck_params_for_inclusion_rinit(const char *script_path);

/* Exclude pattern: "pd-combined-compiled" in the installation directory, one compiled
 * PCRE pattern. Load returns 1 when a new copy was read, 0 when nothing changed, -1 when
 * the file changed but could not be read or is not a whole compiled pattern (its header
 * disagrees with its size), and no pattern is held then. */
VESK_API void vesk_set_exclude_list_opt(int on);
VESK_API int vesk_load_exclude_list(const char *root);
VESK_API void vesk_free_exclude_list(void);
/* 1 when b is earlier than a, -1 when later, 0 when equal. */
VESK_API int vesk_compare_timespec_queue(const struct timespec *a, const struct timespec *b);
/* 1 when a call parameter's path matches the exclude pattern. */
VESK_API int vesk_check_exclude_list(void);
/* 1 when the file is missing or empty, 0 when it has content. */
VESK_API int vesk_check_null_file_size(const char *path);

/* ==== Number and text helpers ========================================================== */
/* Digits of value in base 2-36 (0 or negative: "0"); returns the digit count. */
VESK_API int vesk_itoa(int32_t value, char *output, int base);
VESK_API int vesk_ltoa(int64_t value, char *output, int base);
VESK_API int vesk_lltoa(long long value, char *output, int base);
VESK_API void vesk_reverse(char *text, size_t length);
VESK_API void vesk_swap(char *a, char *b);
/* Lowercase hex digits without leading zeros (none for 0); returns their count. */
VESK_API int vesk_hex(uint64_t value, char *output);
/* 1 / 0; -1 when either is null. */
VESK_API int vesk_has_prefix(const char *text, const char *prefix);
VESK_API int vesk_ci_eq(char a, char b);
VESK_API int vesk_name_has_ci(const char *text, const char *needle);
/* 1 when the memory page of address is mapped. */
VESK_API int vesk_is_valid_ptr(const void *address);

/* ==== Storage attach ====================================================================
 *
 * vesk_make_global_copy attaches the process to the newest storage under the installation
 * directory, once: a version-2 pattern database when one maps, otherwise the newer of the
 * images "sigs/PA_RULES_VERSION/.rules" (A, wins a tie) and ".rules" (B). The image's
 * ".rulesdump" is mapped in place when it is at least as new as the image; an image is
 * restored while holding a shared lock on ".vesk-lock" (waiting while another process
 * holds it exclusively). It then reads the rules whitelist and opens the per-script list.
 *
 * "Newer" compares full modification times, nanoseconds included, here and for the
 * pattern database's two candidates. Files written within one tick of the file system's
 * clock can still carry equal times; such a tie keeps the preference above (A; the dump).
 *
 * The whitelist is "applications/<app_id>_rules_whitelist" when app_id is given, does not
 * begin with "-1" and consists of ASCII letters, digits, "_" and "-" only (the empty id
 * included); any other id reads the default "rules_whitelist".
 *
 * Call vesk_free_global_copy before attaching again: an attach does not release an
 * earlier one. The attached storage is only read, by the attach and by every check: a
 * dump is mapped read-only, so every process on the host shares its pages, and an image
 * restored before a fork is shared by the forked workers. What a process keeps of its own
 * (the whitelist read at attach, the check chain's index) is the runtime's memory. Only a
 * storage made on a host of the other byte order has its patterns brought to this
 * process's form, in the process's own copy of their pages. The files are never written.
 *
 * What is checked: an image (also a per-script ".srule" or "autorules.slist") is refused
 * unless its CRC matches and every relocation record describes an address the writer
 * stored. A dump (".rulesdump", "autorules.slistdump", ".sruledump") is refused unless its
 * header, its length, the address it maps at and the region header behind it fit; past
 * that header it is used as it is, without a check on the calls' path. Dumps are trusted
 * as local files made by `make-storage mkdump` and installed by rename: install them no
 * other way, and check one of unknown history with `make-storage test` first.
 */
struct GlobalData;
struct Rule;

typedef struct AttachOptions {
  const char *image_path; /* restore exactly this image (or null: choose one) */
  const char *app_id;     /* selects the whitelist (or null: the default one) */
} AttachOptions;

/* Gives a restored storage back: free() for an image, unmapping for a dump. */
typedef void (*vesk_storage_free_cb)(void *storage);

#define VESK_ATTACH_OK 0
#define VESK_ATTACH_NO_LOCK_FILE 1 /* only with image_path */
#define VESK_ATTACH_NO_STORAGE 2
#define VESK_ATTACH_NO_ROOT 3
#define VESK_ATTACH_LOCK_FAILED 4 /* only with image_path */

/* Database forms (vesk_get_database_version). */
#define VESK_DB_STORAGE 0
#define VESK_DB_PATTERN_V2 1

/* One of VESK_ATTACH_*; options may be null. Nothing stays attached unless 0. */
VESK_API int vesk_make_global_copy(const AttachOptions *options);
/* A result of vesk_make_global_copy in words, for a log line or a diagnostic: what was
 * attached ("attached DIR/.rules (image)"), or why nothing was ("no storage: no .rules
 * under DIR ...", "lock file missing: DIR/.vesk-lock ...", "storage refused: FILE failed
 * its checks ..."). The last attach's files and reasons are named when result is the one it
 * returned; any other result gets its general text. Never null; the text stays valid until
 * the next call or attach. */
VESK_API const char *vesk_attach_result_text(int result);
/* Releases the whitelist, the storage, the per-script rules and the pattern database. */
VESK_API void vesk_free_global_copy(void);
/* Restores image_path under the lock (the build's scramble key is used; key is ignored).
 * 0 (the storage is then the restored image, or none when it did not restore),
 * VESK_ATTACH_NO_LOCK_FILE or VESK_ATTACH_LOCK_FAILED. */
VESK_API int vesk_restore_dump(const char *image_path, unsigned char key);
/* Chooses and restores a storage as the attach does and hands it to the caller, with the
 * function that releases it in *release; null when none could be restored. A dump comes
 * mapped read-only. */
VESK_API void *vesk_restore_from_options(vesk_storage_free_cb *release);
/* The attached root record, or null. Under a pattern database: an all-empty record. */
VESK_API struct GlobalData *vesk_get_global_data(void);
/* Path of the chosen image or pattern database (VESK_PATH_SIZE bytes). */
VESK_API char *vesk_get_current_db_path(void);
/* The pattern database's signature when one is mapped, else the storage's "signs", else 0. */
VESK_API int64_t vesk_get_current_db_sig(void);
VESK_API void vesk_set_database_version(int version);
VESK_API int vesk_get_database_version(void);

/* ==== Per-script rules ==================================================================
 *
 * The files of "phptallow.compiled.rules/" under the installation directory: the script
 * list ("autorules.slistdump" preferred, else "autorules.slist") and one rule file per
 * script (".sruledump" preferred, else ".srule"), opened at the first lookup of a name and
 * kept until vesk_reset_script_rules. A name without a usable rule file is remembered and
 * not tried again until then.
 *
 * vesk_get_script_rules memoises one answer for the name "*" and one for every other name,
 * on the caller's token (the pointer the running script's name was set from) and the name:
 * a call with the token and the name of the previous call of its kind returns the previous
 * answer, so a new name written into the same buffer is looked up as its own. Null without
 * a script list, without a token or without rules for the name.
 */
typedef struct ScriptRulesEntry {
  struct Rule *rules;           /* first rule of the script's list */
  void *region;                 /* the file's storage */
  vesk_storage_free_cb release; /* gives region back */
} ScriptRulesEntry;

VESK_API void vesk_load_script_rules(void);
VESK_API ScriptRulesEntry *vesk_get_script_rules(const char *name, const void *token);
/* Releases every opened rule file and forgets both memos; the script list stays. */
VESK_API void vesk_reset_script_rules(void);
VESK_API void vesk_free_script_rules(void);
VESK_API void vesk_free_queue(void);

/* ==== Module configuration ==============================================================
 *
 * A key=value file: one setting a line, both sides trimmed of white space, the later line
 * of a key wins, lines without "=" are skipped. Reading starts from an empty set (values
 * handed out earlier stay valid); vesk_free_internal_config releases them.
 */
VESK_API void vesk_read_internal_config(const char *path);
VESK_API const char *vesk_get_config_key(const char *key);
VESK_API void vesk_free_internal_config(void);
/* A heap copy (free() it) of the variable's value when it is non-empty and made only of
 * alphanumeric characters, "_" and "-"; otherwise a copy of default_value when that is
 * non-empty; otherwise null. Null also for an empty or null name. */
VESK_API char *vesk_getenv(const char *name, const char *default_value);

/* ==== Check chain =======================================================================
 *
 * The verdict on one hooked PHP call: vesk_check_chain tries the rule groups of the
 * attached storage (groups enabled for the group id or by their own switch), then the
 * per-script rules of the running script and of "*", and fills a caller's CheckResult
 * from the first rule that matches. text is the call history (vesk_queue_buffer_string,
 * newest call first, writable: a matching rule with danger files or without the
 * false-positive check upper-cases its first character). Rules below min_level and, in
 * the call check, start-of-request rules are skipped in the group walk.
 *
 * Every check zeroes the record first. kind: 0 no verdict, 2 log verdict (the log flag
 * was set and nothing matched), 4 a rule matched, 5 an internal rule matched (id above
 * 119,999, or any match while the RCE log mode is on). block_level: 1 for a "block"
 * rule or an id in 80,000-119,999, 2 for a rule with check_block_excl and an action.
 */
typedef struct CheckResult {
  int32_t detected;        /* 1 when the record holds a verdict */
  int32_t kind;            /* VESK_KIND_* */
  int32_t rule_id;         /* low 32 bits of the rule's id; 0 for a log verdict */
  int32_t reserved;        /* always 0 */
  const char *description; /* the rule's description (in the storage), or null */
  const char *recognizer;  /* "Common recognizer", "Internal recognizer", "Log recognizer" */
  int32_t block_level;     /* 0, 1 or 2 */
} CheckResult;

#define VESK_KIND_NONE 0
#define VESK_KIND_LOG 2
#define VESK_KIND_COMMON 4
#define VESK_KIND_INTERNAL 5

/* Application number of the group filter: always 0 (no application filter). */
VESK_API uint32_t vesk_get_app_id(void);
/* unused is not read; function_name may be null; text may be null only when length is 0. */
VESK_API void vesk_check_chain(void *unused, CheckResult *result, int log, const char *function_name, char *text,
                               size_t length, int32_t min_level, int32_t group_id);
/* The start of a request: only start-of-request rules ("before_execution_negative"), the
 * pattern database's start entry when one is attached. script_path may be null.
 * The rules whitelist applies here as in the call check: a rule whitelisted for all
 * scripts, or for the running script, does not fire. The running script is the one set
 * with vesk_set_cur_php_fname, not script_path: set it to the request's script first for
 * that script's own record to apply; while none is set only the record of all scripts
 * does. */
VESK_API void vesk_check_chain_rinit(CheckResult *result, int log, int32_t min_level, int32_t group_id,
                                     const char *script_path);
/* 0 for an internal verdict, else action unchanged. */
VESK_API int vesk_result_action(const CheckResult *result, int action);
/* Index (0-9) of the call parameter that a parameter condition of the rule behind the
 * last verdict hit first (check_ext, check_buf, the file-operation matchers, danger files
 * or marks), or -1 when it matched without one: on the call history alone, or in the
 * pattern database, whose program does not say which parameter set its bits. Meaningful
 * only right after a check that detected. */
VESK_API int32_t vesk_get_matched_param_index(void);
/* 1 when text is a known false positive of the running script in the storage's global
 * false-positive rules; all_scripts also tries the entry "***". */
VESK_API int vesk_check_fp(const char *text, size_t length, int all_scripts);

/* ==== Explaining a verdict ===============================================================
 *
 * vesk_explain_call answers "why did this rule (not) fire?" for one call: it walks the
 * rules in the order of vesk_check_chain (the groups of the storage link by link, then the
 * per-script rules of the running script and of "*") and reports every rule, with the
 * condition that decided it, to callback. vesk_explain_rinit does the same for the start
 * of a request (only start-of-request rules; no per-script rules).
 *
 * An explanation changes nothing a check reads or a verdict depends on: it evaluates on its
 * own copy of the text, counts nothing, and leaves the request context alone. Call it
 * before or after the check with the same arguments. The checks themselves do no work for
 * explanations.
 *
 * Per rule, in order, the first condition that decides:
 */
#define VESK_EXPLAIN_FIRES 0            /* every condition holds: the rule matches */
#define VESK_EXPLAIN_NOT_REACHED 1      /* an earlier rule fired; the walk stopped there */
#define VESK_EXPLAIN_GROUP 2            /* the group is not walked (not enabled, not asked for) */
#define VESK_EXPLAIN_LEVEL 3            /* the rule's level is below the minimum level */
#define VESK_EXPLAIN_START_ONLY 4       /* a start-of-request rule: not tried on calls */
#define VESK_EXPLAIN_FUNCTION 5         /* the rule watches other functions */
#define VESK_EXPLAIN_UNCOMPILED 6       /* its detection did not compile: it never matches */
#define VESK_EXPLAIN_WHITELIST 7        /* the rule is whitelisted for the running script */
#define VESK_EXPLAIN_DETECTION 8        /* the detection does not match the history text */
#define VESK_EXPLAIN_DANGER_MARK 9      /* check_block(_excl): no parameter names a marked file */
#define VESK_EXPLAIN_MAIL 10            /* check_mail: the call is not a mail call */
#define VESK_EXPLAIN_SCRIPT_EXT 11      /* script_ext does not match the running script */
#define VESK_EXPLAIN_CHECK_EXT 12       /* check_ext ends no parameter */
#define VESK_EXPLAIN_CHECK_BUF 13       /* check_buf matches no parameter */
#define VESK_EXPLAIN_FILE_OP_NAME 14    /* file_op_name does not match the first parameter */
#define VESK_EXPLAIN_FILE_OP_CONTENT 15 /* file_op_content does not match the second parameter */
#define VESK_EXPLAIN_DANGER_FILES 16    /* no parameter ends with an entry of danger_files */
#define VESK_EXPLAIN_TARGET 17          /* the target condition fails (exclude list, fopen) */
#define VESK_EXPLAIN_FALSE_POSITIVE 18  /* a false-positive rule of the script matches */

typedef struct VeskExplainNote {
  uint32_t rule_id;       /* low 32 bits of the rule's id */
  int32_t decision;       /* VESK_EXPLAIN_* */
  int32_t group_id;       /* the group walked; 0 for a per-script rule */
  const char *group_name; /* that group's name, or null */
  const char *script;     /* per-script rules: the name of their rule file ("*" for every
                           * script); null for group rules */
  const char *reason;     /* the deciding condition in words, e.g. "check_buf r:/etc/passwd
                           * matches no parameter" */
} VeskExplainNote;

/* The note and its texts are valid only during the callback. */
typedef void (*vesk_explain_cb)(const VeskExplainNote *note, void *context);

/* Arguments as for vesk_check_chain (text is not changed). */
VESK_API void vesk_explain_call(const char *function_name, const char *text, size_t length, int32_t min_level,
                                int32_t group_id, vesk_explain_cb callback, void *context);
VESK_API void vesk_explain_rinit(int32_t min_level, int32_t group_id, const char *script_path, vesk_explain_cb callback,
                                 void *context);

/* Fast parameter checks, before any rule. flags is the list-flag sum of the function's
 * code (vesk_get_params_flags): with bit 4 the call parameters are matched against the
 * RCE patterns (a "log" pattern also turns the RCE log mode on), with bit 2 their domains
 * against the black URL list; a hit upper-cases code[0]. */
VESK_API void vesk_param_check(char *code, const void *unused, int flags);
/* Host part of a URL ("scheme://www.host:port/path" gives "host"), at most size - 1
 * characters and a terminator. */
VESK_API void vesk_extract_domain_name(const char *url, char *output, size_t size);
/* 1 when the call sends mail: "mail", or a socket call of fsockopen, pfsockopen,
 * stream_socket_client or socket_connect to port 25, 465 or 587. */
VESK_API int vesk_check_mail_heuristic(const char *function_name);
/* 1 when a common verdict of rule 80,000-119,999 on file_get_contents, or on a read-only
 * fopen ("r", "rb", "R" ...), only reads a file. unused is not read. */
VESK_API int vesk_check_open_read(const char *function_name, const void *unused, int kind, int32_t rule_id);

/* ==== JIT cache of the stored patterns ==================================================
 *
 * The first time a stored pattern runs after an attach, its stored text is compiled once
 * more for PCRE's JIT (one compile per distinct text and options, shared by the storage and
 * the per-script rule files); later runs of any copy of it use that. The JIT only rules a
 * match out: a match, and every pattern the JIT cannot take the same way, is still decided
 * by the interpreter on the stored pattern, so verdicts do not change. The compiled
 * version-2 confirmations and the exclude pattern, which come without their text, are
 * JIT-studied as they are when they were compiled with the options they run with.
 * Everything is released by vesk_free_global_copy.
 *
 * The cache holds at most limit bytes (compiled patterns, their machine code, the address
 * tables); once a pattern does not fit, patterns not cached yet run on the interpreter. 0
 * switches the cache off (every pattern on the interpreter); a new limit releases nothing.
 */
#define VESK_JIT_CACHE_DEFAULT_LIMIT ((size_t)32 << 20)

typedef struct VeskJitCacheStats {
  size_t bytes;          /* held now, counted against the limit */
  size_t limit;          /* the limit in force */
  size_t stack_bytes;    /* the JIT's run stack, reserved once (not counted above) */
  uint32_t patterns;     /* distinct patterns compiled or refused so far */
  uint32_t jit_patterns; /* of those, the ones that run on the JIT */
  uint32_t addresses;    /* stored copies resolved and remembered */
  uint32_t full;         /* 1 once a pattern did not fit under the limit */
} VeskJitCacheStats;

VESK_API void vesk_set_jit_cache_limit(size_t bytes);
VESK_API size_t vesk_get_jit_cache_limit(void);
VESK_API void vesk_get_jit_cache_stats(VeskJitCacheStats *stats);

/* ==== Version-2 pattern database ========================================================
 *
 * A prepared file of Hyperscan databases and a bitset program, mapped read-only:
 * "sigs/PA_RULES_VERSION/.rules.v2" (A, wins a tie of full modification times, as for the
 * images) or ".rules.v2" (B) under the installation directory, unless vesk_pd_set_v2_database_paths names
 * others. vesk_make_global_copy tries it before any storage; while it is attached every
 * hooked function has a PdEntry in it (see vesk_pd_database_func_foreach), and a call is
 * checked with vesk_pd_database_check instead of vesk_check_chain.
 *
 * The file is refused (init gives 0, nothing stays mapped) when its magic or version is
 * not the expected one, when the processor cannot run Hyperscan, when any reference in
 * it, or the extent of any of its databases, lies outside the file, when the bytecode of
 * a database does not match the checksum in its header, when a database is not a block-
 * mode database of the linked library for features this processor has, or when its
 * databases ask for a scratch space larger than the scratch limit. The scratch space is
 * sized from what the databases say, so the limit bounds what a damaged file can make
 * every attaching process allocate; the capped allocator is Hyperscan's scratch allocator
 * only while init allocates (the library's default is set again afterwards).
 */
typedef struct PdEntry PdEntry;

/* Callback of the enumerations: function name, its 3-character code (storage form) or
 * null, has_code (the pattern database: the entry has a category), write_log, and the
 * entry (pattern database form) or null. */
typedef void (*vesk_func_foreach_cb)(const char *name, const char *code, int has_code, int write_log,
                                     const PdEntry *entry);

/* Replaces each candidate path that is given (null keeps it): 0, or -1 when a path does not
 * fit VESK_PATH_SIZE (that one is kept). */
VESK_API int vesk_pd_set_v2_database_paths(const char *path_a, const char *path_b);
/* 1 when a valid file is mapped, else 0. Releases an earlier mapping first. */
VESK_API int vesk_pd_database_init(void);
/* The most bytes the scratch space of the next init may take; 0 restores the default. */
#define VESK_PD_SCRATCH_LIMIT_DEFAULT (UINT64_C(64) << 20)
VESK_API void vesk_pd_set_scratch_limit(uint64_t bytes);
VESK_API void vesk_pd_database_deinit(void);
/* Address of a file offset in the mapping; null for 0, -1, past the end or unmapped. */
VESK_API const void *vesk_pd_database_ptr(uint64_t offset);
/* Checks one call of entry's function: text is the call history (as for vesk_check_chain;
 * writable, the per-script fallback may upper-case it). Fills result as vesk_check_chain
 * does; when a rule fires on the call's parameters the newest history entry is
 * upper-cased. */
VESK_API void vesk_pd_database_check(CheckResult *result, const PdEntry *entry, char *text, size_t length, int log,
                                     int32_t min_level, int32_t group_id);
/* Start-of-request check: 0 when no database is mapped; else 1, after filling result when
 * the file's start entry fired. */
VESK_API int vesk_pd_database_check_rinit(CheckResult *result, int32_t min_level, int32_t group_id, const char *text,
                                          size_t length);
/* 1 when checking entry reads the call's parameters. */
VESK_API int vesk_pd_database_is_args_requirde(const PdEntry *entry);
VESK_API int vesk_pd_database_is_write_log(const PdEntry *entry);
/* Writes 3 characters (no terminator): category, "d" or "0" (any flag set), and
 * 0x30 / 0x40 / 0x50 for none / one / both of args-required and write-log. */
VESK_API void vesk_pd_database_make_info(const PdEntry *entry, char *output);
/* 0 when no database is mapped; else calls callback for the fopen entry and every other
 * entry (not the start entry) and returns 1. */
VESK_API int vesk_pd_database_func_foreach(vesk_func_foreach_cb callback);
/* The hooked functions of whichever form is attached: the pattern database's entries, or
 * the storage's intercepted functions followed by the write-loggers that are not
 * intercepted. */
VESK_API void vesk_func_foreach(vesk_func_foreach_cb callback);
/* Copies the function's 3-character code (no terminator) into output and returns output;
 * null when the function is not intercepted or no storage with function codes is attached. */
VESK_API char *vesk_is_function_hooked(const char *function_name, char *output);
/* The list-flag sum of a code: its character 2 minus "0" (0 for a null or short code). */
VESK_API int vesk_get_params_flags(const char *code);
/* 1 when no storage with function codes is attached or "eval" is intercepted, else 0. */
VESK_API int vesk_is_eval_in_func_list(void);

#ifdef __cplusplus
}
#endif

#endif /* VESK_RUNTIME_H */
