/*
 * vesk: a small PHP module on libvesk-runtime, kept as a reference for module authors.
 *
 * Module start   attach to the rule storage (or the version-2 pattern database) under the
 *                configured installation directory, and put one wrapper in front of every
 *                function that the attached rules intercept.
 * Request start  reset the request context and run the start-of-request rules.
 * Hooked call    record the parameters, the running script and the call history, ask the
 *                runtime for a verdict, then refuse the call, log it, or let it run.
 * Module end     put the original handlers back and release the runtime.
 *
 * Settings:
 *   vesk.install_dir           directory of the rule files (empty: the runtime's default)
 *   vesk.image                 restore exactly this rules image instead of choosing one
 *   vesk.app_id                application id that selects the rules whitelist
 *   vesk.history_repeat_limit  repeat limit of the call history (vesk_queue_buffer_init)
 *
 * Without a usable storage the module hooks nothing and stays out of the way.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "php_ini.h"
#include "SAPI.h"
#include "ext/standard/info.h"
#include "zend_extensions.h"

#include <vesk_runtime.h>

#include "php_vesk.h"

/* Check arguments this module leaves at their neutral values: rules of every level
 * count, and only the groups that enable themselves are walked. */
#define VESK_MIN_LEVEL 0
#define VESK_GROUP_ID 0

/* One per wrapped function; found again through the function's reserved slot. */
typedef struct vesk_hook {
	zend_internal_function *function;
	zif_handler original;
	const PdEntry *entry; /* the function's entry while a pattern database is attached */
	char category;        /* its call-history character; 0: its calls add no entry */
	int write_log;        /* a call that matches no rule still gives a log verdict */
	struct vesk_hook *next;
} vesk_hook;

static int attach_result = -1; /* of vesk_make_global_copy; -1 when it was not tried */
static int hook_slot = -1;     /* our index into zend_internal_function.reserved */
static vesk_hook *hooks;
static unsigned hook_count;

PHP_INI_BEGIN()
	PHP_INI_ENTRY("vesk.install_dir", "", PHP_INI_SYSTEM, NULL)
	PHP_INI_ENTRY("vesk.image", "", PHP_INI_SYSTEM, NULL)
	PHP_INI_ENTRY("vesk.app_id", "", PHP_INI_SYSTEM, NULL)
	PHP_INI_ENTRY("vesk.history_repeat_limit", "3", PHP_INI_PERDIR, NULL)
PHP_INI_END()

static const char *ini_text_or_null(const char *name)
{
	const char *value = INI_STR(name);
	return value != NULL && value[0] != '\0' ? value : NULL;
}

/* One line in PHP's error log per verdict that does not refuse the call. */
static void log_verdict(const CheckResult *verdict, const char *function)
{
	const char *script = vesk_isset_cur_php_fname() ? vesk_get_cur_php_fname() : "-";
	char *line;
	if (function != NULL) {
		spprintf(&line, 0, "vesk: rule %d (%s) detected in %s() of %s", (int)verdict->rule_id,
			verdict->recognizer ? verdict->recognizer : "-", function, script);
	} else {
		spprintf(&line, 0, "vesk: rule %d (%s) detected at the start of %s", (int)verdict->rule_id,
			verdict->recognizer ? verdict->recognizer : "-",
			SG(request_info).path_translated ? SG(request_info).path_translated : "-");
	}
	php_log_err(line);
	efree(line);
}

static void add_parameter(const char *text, size_t length)
{
	/* The runtime keeps at most 1,024 bytes of a value; the clamp only keeps the length
	 * inside its 32-bit argument. */
	vesk_add_func_param_value_add_new(text, (int32_t)(length > 4096 ? 4096 : length));
}

/* The call's first ten arguments as texts, in their positions. */
static void record_parameters(zend_execute_data *execute_data)
{
	uint32_t count = ZEND_CALL_NUM_ARGS(execute_data);

	vesk_free_func_params_new();
	for (uint32_t i = 0; i < count && i < VESK_PARAM_SLOTS; i++) {
		zval *arg = ZEND_CALL_ARG(execute_data, i + 1);
		ZVAL_DEREF(arg);
		if (Z_TYPE_P(arg) == IS_STRING) {
			add_parameter(Z_STRVAL_P(arg), Z_STRLEN_P(arg));
		} else if (Z_TYPE_P(arg) <= IS_DOUBLE) {
			/* null, booleans and numbers convert without side effects */
			zend_string *text = zval_get_string_func(arg);
			add_parameter(ZSTR_VAL(text), ZSTR_LEN(text));
			zend_string_release(text);
		} else {
			/* Converting arrays and objects could run user code (__toString) inside the
			 * hook; an empty text keeps the positions of the arguments after it. */
			add_parameter("", 0);
		}
	}
}

static ZEND_NAMED_FUNCTION(vesk_call_wrapper)
{
	vesk_hook *hook = execute_data->func->internal_function.reserved[hook_slot];
	const char *function = ZSTR_VAL(hook->function->function_name);
	CheckResult verdict;

	record_parameters(execute_data);
	/* The name's pointer is also the token on which the runtime memoises the per-script
	 * rules: it is the calling file's compiled name, stable for the request. */
	vesk_set_cur_php_fname(zend_get_executed_filename(), NULL, 0);
	if (hook->category != '\0') {
		vesk_queue_buffer_add(hook->category);
	} else {
		vesk_queue_buffer_anyop();
	}

	char *history = vesk_queue_buffer_string();
	size_t length = (size_t)vesk_queue_buffer_string_len();
	if (hook->entry != NULL) {
		vesk_pd_database_check(&verdict, hook->entry, history, length, hook->write_log,
			VESK_MIN_LEVEL, VESK_GROUP_ID);
	} else {
		vesk_check_chain(NULL, &verdict, hook->write_log, function, history, length,
			VESK_MIN_LEVEL, VESK_GROUP_ID);
	}

	/* vesk_result_action keeps internal verdicts from acting: they are only logged. */
	if (verdict.detected && vesk_result_action(&verdict, verdict.block_level) > 0) {
		if (verdict.description != NULL) {
			php_error_docref(NULL, E_WARNING, "Call refused by rule %d (%s)", (int)verdict.rule_id,
				verdict.description);
		} else {
			php_error_docref(NULL, E_WARNING, "Call refused by rule %d", (int)verdict.rule_id);
		}
		RETURN_FALSE;
	}
	if (verdict.detected) {
		log_verdict(&verdict, function);
	}
	hook->original(INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

/* vesk_func_foreach callback: wrap one intercepted function. */
static void hook_function(const char *name, const char *code, int has_code, int write_log,
	const PdEntry *entry)
{
	zend_function *found = zend_hash_str_find_ptr_lc(CG(function_table), name, strlen(name));

	/* Language constructs (include, eval) are no functions, and the functions of modules
	 * that are not loaded, or load after this one, are not in the table. */
	if (found == NULL || found->type != ZEND_INTERNAL_FUNCTION) {
		return;
	}
	zend_internal_function *function = &found->internal_function;
	if (function->handler == vesk_call_wrapper) {
		return; /* named twice */
	}

	vesk_hook *hook = pecalloc(1, sizeof *hook, 1);
	hook->function = function;
	hook->original = function->handler;
	hook->entry = entry;
	hook->write_log = write_log;
	if (code != NULL) {
		hook->category = code[0];
	} else if (entry != NULL && has_code) {
		char info[3];
		vesk_pd_database_make_info(entry, info);
		hook->category = info[0];
	}
	function->reserved[hook_slot] = hook;
	function->handler = vesk_call_wrapper;
	hook->next = hooks;
	hooks = hook;
	hook_count++;
}

PHP_MINIT_FUNCTION(vesk)
{
	REGISTER_INI_ENTRIES();

	hook_slot = zend_get_resource_handle("vesk");
	if (hook_slot < 0) {
		zend_error(E_CORE_WARNING, "vesk: no reserved function slot is left; nothing is hooked");
		return SUCCESS;
	}
	const char *directory = ini_text_or_null("vesk.install_dir");
	if (directory != NULL && vesk_set_install_dir(directory) != 0) {
		zend_error(E_CORE_WARNING, "vesk: vesk.install_dir is too long; nothing is hooked");
		return SUCCESS;
	}

	AttachOptions options = {
		.image_path = ini_text_or_null("vesk.image"),
		.app_id = ini_text_or_null("vesk.app_id"),
	};
	attach_result = vesk_make_global_copy(&options);
	if (attach_result == VESK_ATTACH_OK) {
		vesk_func_foreach(hook_function);
	}
	return SUCCESS;
}

PHP_MSHUTDOWN_FUNCTION(vesk)
{
	while (hooks != NULL) {
		vesk_hook *hook = hooks;
		hooks = hook->next;
		hook->function->handler = hook->original;
		hook->function->reserved[hook_slot] = NULL;
		pefree(hook, 1);
	}
	hook_count = 0;
	if (attach_result == VESK_ATTACH_OK) {
		vesk_free_global_copy();
	}
	attach_result = -1;
	UNREGISTER_INI_ENTRIES();
	return SUCCESS;
}

PHP_RINIT_FUNCTION(vesk)
{
	if (attach_result != VESK_ATTACH_OK) {
		return SUCCESS;
	}
	zend_long limit = INI_INT("vesk.history_repeat_limit");

	vesk_reset_cur_php_fname();
	/* The runtime reads the request's server variables from the process environment,
	 * which is where the command line and CGI-style front ends put them. */
	vesk_init_global_server();
	vesk_queue_buffer_init(limit > 0 ? (uint64_t)limit : 0);
	vesk_free_func_params_new();

	CheckResult verdict;
	vesk_check_chain_rinit(&verdict, 0, VESK_MIN_LEVEL, VESK_GROUP_ID, SG(request_info).path_translated);
	if (verdict.detected) {
		log_verdict(&verdict, NULL);
	}
	return SUCCESS;
}

PHP_RSHUTDOWN_FUNCTION(vesk)
{
	if (attach_result != VESK_ATTACH_OK) {
		return SUCCESS;
	}
	vesk_free_func_params_new();
	vesk_reset_cur_php_fname();
	/* The per-script memos hold this request's name pointers: forget them with the
	 * opened rule files. */
	vesk_free_queue();
	return SUCCESS;
}

PHP_MINFO_FUNCTION(vesk)
{
	char text[64];

	php_info_print_table_start();
	php_info_print_table_row(2, "vesk rule runtime", "enabled");
	if (attach_result == VESK_ATTACH_OK) {
		php_info_print_table_row(2, "Storage",
			vesk_get_database_version() == VESK_DB_PATTERN_V2 ? "pattern database" : "rules storage");
		php_info_print_table_row(2, "Storage path", vesk_get_current_db_path());
	} else {
		snprintf(text, sizeof text, "not attached (result %d)", attach_result);
		php_info_print_table_row(2, "Storage", text);
	}
	snprintf(text, sizeof text, "%u", hook_count);
	php_info_print_table_row(2, "Hooked functions", text);
	php_info_print_table_end();
	DISPLAY_INI_ENTRIES();
}

zend_module_entry vesk_module_entry = {
	STANDARD_MODULE_HEADER,
	"vesk",
	NULL, /* no functions of its own */
	PHP_MINIT(vesk),
	PHP_MSHUTDOWN(vesk),
	PHP_RINIT(vesk),
	PHP_RSHUTDOWN(vesk),
	PHP_MINFO(vesk),
	PHP_VESK_VERSION,
	STANDARD_MODULE_PROPERTIES
};

#ifdef COMPILE_DL_VESK
ZEND_GET_MODULE(vesk)
#endif
