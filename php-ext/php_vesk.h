#ifndef PHP_VESK_H
#define PHP_VESK_H

#include "php.h"

#include <vesk_runtime.h>

extern zend_module_entry vesk_module_entry;
#define phpext_vesk_ptr &vesk_module_entry

#define PHP_VESK_VERSION "0.2.0"

/* vesk.mode */
#define VESK_MODE_BLOCK 0
#define VESK_MODE_DETECT 1

ZEND_BEGIN_MODULE_GLOBALS(vesk)
	zend_long history_repeat_limit;
	zend_long log_max_len;
	zend_long mode;
	zend_long log_destination;
	bool fail_closed;
	bool block_exception;
	bool audit;
ZEND_END_MODULE_GLOBALS(vesk)

ZEND_EXTERN_MODULE_GLOBALS(vesk)
#define VESK_G(v) ZEND_MODULE_GLOBALS_ACCESSOR(vesk, v)

/* One hooked function or language construct: what judging one of its calls needs. */
typedef struct vesk_target {
	const char *name;     /* as the storage names it: "system", "include_once", "eval" */
	const PdEntry *entry; /* its entry while a pattern database is attached */
	char category;        /* its call-history character; 0: its calls add no entry */
	int write_log;        /* a call that matches no rule gives a log verdict */
	int fail_closed;      /* hooked only because nothing is attached (vesk.fail_closed) */
} vesk_target;

/* The verdict on one call, as the module acts on it. */
typedef struct vesk_decision {
	int refuse;  /* 1: the call must not run */
	int rule_id; /* the refusing rule, 0 when the refusal is the fail-closed one */
	const char *description;
} vesk_decision;

/* Judges one call of target whose parameters are already in the request context (the
 * caller filled them after vesk_free_func_params_new): sets the running script from the
 * executing file, adds the call to the history, asks the runtime, writes the verdict's log
 * line and tells whether the call must be refused. */
vesk_decision vesk_judge(const vesk_target *target);

/* Reports a refusal of target the way its caller asked for: VeskBlockedError with the
 * rule id as its code under vesk.block_exception, otherwise an error of the given type
 * (E_WARNING for a function, E_COMPILE_ERROR for require) with the rule. */
void vesk_report_refusal(const vesk_target *target, const vesk_decision *decision, int error_type);

/* The include-or-eval constructs (vesk_include.c). vesk_construct_target gives the target
 * of a construct name, or null for any other name; vesk_constructs_hook installs the opcode
 * handler when one of them is hooked, vesk_constructs_unhook removes it. */
vesk_target *vesk_construct_target(const char *name);
int vesk_constructs_hook(void);
void vesk_constructs_unhook(void);
unsigned vesk_constructs_hooked(void);

#endif /* PHP_VESK_H */
