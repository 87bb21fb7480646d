/*
 * vesk: the PHP module on libvesk-runtime.
 *
 * Module start   attach to the rule storage (or the version-2 pattern database) under the
 *                configured installation directory, and put one wrapper in front of every
 *                function that the attached rules intercept; include/require/eval through
 *                an opcode handler (vesk_include.c). Under php-fpm this runs once in the
 *                master, before the workers are forked: they share what it attached, and a
 *                reload of the master attaches afresh. When nothing can be attached, one log
 *                line says why.
 * Request start  reset the request context, hand the request's server variables to the
 *                runtime (from the web server's parameters where the SAPI has them, from the
 *                environment otherwise) and run the start-of-request rules.
 * Hooked call    record the parameters, the running script and the call history, ask the
 *                runtime for a verdict, log it, then refuse the call or let it run.
 * Module end     put the original handlers back and release the runtime.
 *
 * Settings: see PHP_INI_BEGIN below and php-ext/README.md.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "php_ini.h"
#include "SAPI.h"
#include "ext/standard/info.h"
#include "ext/standard/php_string.h"
#include "zend_exceptions.h"
#include "zend_extensions.h"

#include <syslog.h>

#include "php_vesk.h"
#include "vesk_log.h"

ZEND_DECLARE_MODULE_GLOBALS(vesk)

/* Check arguments this module leaves at their neutral values: rules of every level
 * count, and only the groups that enable themselves are walked. */
#define VESK_MIN_LEVEL 0
#define VESK_GROUP_ID 0

/* One per wrapped function; found again through the function's reserved slot. */
typedef struct vesk_hook {
	vesk_target target;
	zend_internal_function *function;
	zif_handler original;
	struct vesk_hook *next;
} vesk_hook;

static int attach_result = -1;     /* of vesk_make_global_copy; -1 when it was not tried */
static const char *attach_problem; /* why nothing was attached, when it was not the attach */
static char *attach_text;          /* the attach result in words, kept for phpinfo */
static int hook_slot = -1;         /* our index into zend_internal_function.reserved */
static vesk_hook *hooks;
static unsigned hook_count;
static zend_class_entry *vesk_blocked_ce;

static ZEND_INI_MH(on_update_mode)
{
	zend_long *slot = (zend_long *)ZEND_INI_GET_ADDR();
	if (zend_string_equals_literal_ci(new_value, "block")) {
		*slot = VESK_MODE_BLOCK;
	} else if (zend_string_equals_literal_ci(new_value, "detect")) {
		*slot = VESK_MODE_DETECT;
	} else {
		return FAILURE; /* an unknown mode keeps blocking */
	}
	return SUCCESS;
}

static ZEND_INI_MH(on_update_log)
{
	zend_long *slot = (zend_long *)ZEND_INI_GET_ADDR();
	if (zend_string_equals_literal_ci(new_value, "php")) {
		*slot = VESK_LOG_PHP;
	} else if (zend_string_equals_literal_ci(new_value, "syslog")) {
		*slot = VESK_LOG_SYSLOG;
	} else {
		return FAILURE;
	}
	return SUCCESS;
}

/* Everything that weakens protection is PHP_INI_SYSTEM (php.ini, -d, php_admin_value), so a
 * script or a .user.ini cannot switch it. */
PHP_INI_BEGIN()
	PHP_INI_ENTRY("vesk.install_dir", "", PHP_INI_SYSTEM, NULL)
	PHP_INI_ENTRY("vesk.image", "", PHP_INI_SYSTEM, NULL)
	PHP_INI_ENTRY("vesk.app_id", "", PHP_INI_SYSTEM, NULL)
	STD_PHP_INI_ENTRY("vesk.history_repeat_limit", "3", PHP_INI_PERDIR, OnUpdateLong, history_repeat_limit,
		zend_vesk_globals, vesk_globals)
	STD_PHP_INI_ENTRY("vesk.mode", "block", PHP_INI_SYSTEM, on_update_mode, mode, zend_vesk_globals, vesk_globals)
	STD_PHP_INI_BOOLEAN(
		"vesk.fail_closed", "0", PHP_INI_SYSTEM, OnUpdateBool, fail_closed, zend_vesk_globals, vesk_globals)
	PHP_INI_ENTRY("vesk.fail_closed_functions", "system,exec,passthru,shell_exec,popen,proc_open,pcntl_exec,eval",
		PHP_INI_SYSTEM, NULL)
	STD_PHP_INI_BOOLEAN(
		"vesk.block_exception", "0", PHP_INI_PERDIR, OnUpdateBool, block_exception, zend_vesk_globals, vesk_globals)
	STD_PHP_INI_ENTRY(
		"vesk.log", "php", PHP_INI_SYSTEM, on_update_log, log_destination, zend_vesk_globals, vesk_globals)
	PHP_INI_ENTRY("vesk.syslog_facility", "user", PHP_INI_SYSTEM, NULL)
	STD_PHP_INI_ENTRY(
		"vesk.log_max_len", "256", PHP_INI_SYSTEM, OnUpdateLong, log_max_len, zend_vesk_globals, vesk_globals)
	STD_PHP_INI_BOOLEAN("vesk.audit", "0", PHP_INI_SYSTEM, OnUpdateBool, audit, zend_vesk_globals, vesk_globals)
	PHP_INI_ENTRY("vesk.pd_scratch_limit", "67108864", PHP_INI_SYSTEM, NULL)
	PHP_INI_ENTRY("vesk.jit_cache_limit", "", PHP_INI_SYSTEM, NULL)
PHP_INI_END()

/* A configured value that its setting refused leaves the default in force without a word
 * from PHP; an operator who asked for "detect" or "syslog" must learn that it is not so. */
static void report_refused_setting(const char *name, const char *kept)
{
	zval *configured = cfg_get_entry(name, strlen(name));
	if (configured == NULL || Z_TYPE_P(configured) != IS_STRING) {
		return;
	}
	const char *value = INI_STR((char *)name);
	if (value != NULL && strcasecmp(Z_STRVAL_P(configured), value) == 0) {
		return;
	}
	vesk_log_message(LOG_WARNING, "%s=%s is not one of its values; %s is used", name, Z_STRVAL_P(configured), kept);
}

static const char *ini_text_or_null(const char *name)
{
	const char *value = INI_STR(name);
	return value != NULL && value[0] != '\0' ? value : NULL;
}

static int attached(void)
{
	return attach_result == VESK_ATTACH_OK;
}

/* Whether requests need the request context: something is attached or hooked. */
static int active(void)
{
	return attached() || hook_count > 0 || vesk_constructs_hooked() > 0;
}

/* ---- log lines ---------------------------------------------------------------------- */

static void log_record(int priority, vesk_log_record *record)
{
	int32_t length = 0;
	record->uri = vesk_get_global_server_value("REQUEST_URI", &length);
	record->uri_length = (size_t)length;
	record->host = vesk_get_global_server_value("HTTP_HOST", &length);
	record->host_length = (size_t)length;
	if (record->script == NULL && vesk_isset_cur_php_fname()) {
		record->script = vesk_get_cur_php_fname();
	}

	smart_str line = {0};
	vesk_log_format(&line, record, VESK_G(log_max_len) > 0 ? (size_t)VESK_G(log_max_len) : 0);
	vesk_log_write(priority, ZSTR_VAL(line.s));
	smart_str_free(&line);
}

/* The parameter a verdict is shown with: the one its rule's parameter condition hit, else
 * the call's first one. */
static void verdict_param(vesk_log_record *record)
{
	int32_t index = vesk_get_matched_param_index();
	int32_t length = 0;
	if (index < 0) {
		index = 0;
	}
	record->param = vesk_get_params_index_new(&index, &length);
	record->param_length = record->param != NULL ? (size_t)length : 0;
}

/* ---- judging a call ------------------------------------------------------------------- */

vesk_decision vesk_judge(const vesk_target *target)
{
	vesk_decision decision = {0};
	vesk_log_record record = {.function = target->name, .line = zend_get_executed_lineno()};

	/* The name's pointer is also the token on which the runtime memoises the per-script
	 * rules: it is the calling file's compiled name, stable for the request. */
	vesk_set_cur_php_fname(zend_get_executed_filename(), NULL, 0);

	if (target->fail_closed) {
		/* Nothing is attached: the call is refused without asking the runtime. */
		record.action = VESK_G(mode) == VESK_MODE_DETECT ? VESK_ACTION_WOULD_BLOCK : VESK_ACTION_BLOCK;
		record.rule_id = -1;
		record.description = "no storage attached (vesk.fail_closed)";
		verdict_param(&record);
		log_record(LOG_WARNING, &record);
		decision.refuse = record.action == VESK_ACTION_BLOCK;
		decision.description = record.description;
		return decision;
	}

	if (target->category != '\0') {
		vesk_queue_buffer_add(target->category);
	} else {
		vesk_queue_buffer_anyop();
	}
	char *history = vesk_queue_buffer_string();
	size_t length = (size_t)vesk_queue_buffer_string_len();
	CheckResult verdict;
	if (target->entry != NULL) {
		vesk_pd_database_check(
			&verdict, target->entry, history, length, target->write_log, VESK_MIN_LEVEL, VESK_GROUP_ID);
	} else {
		vesk_check_chain(
			NULL, &verdict, target->write_log, target->name, history, length, VESK_MIN_LEVEL, VESK_GROUP_ID);
	}
	if (!verdict.detected) {
		return decision;
	}

	int priority = LOG_NOTICE;
	if (verdict.kind == VESK_KIND_LOG) {
		/* A write-logger's call that matched no rule: no detection, only an audit trail. */
		if (!VESK_G(audit)) {
			return decision;
		}
		record.action = VESK_ACTION_AUDIT;
		record.rule_id = -1;
		priority = LOG_INFO;
	} else {
		record.rule_id = verdict.rule_id;
		record.description = verdict.description;
		/* vesk_result_action keeps internal verdicts from acting: they are only logged. */
		if (vesk_result_action(&verdict, verdict.block_level) > 0) {
			record.action = VESK_G(mode) == VESK_MODE_DETECT ? VESK_ACTION_WOULD_BLOCK : VESK_ACTION_BLOCK;
			priority = LOG_WARNING;
		} else {
			record.action = VESK_ACTION_LOG;
		}
	}
	verdict_param(&record);
	log_record(priority, &record);
	decision.refuse = record.action == VESK_ACTION_BLOCK;
	decision.rule_id = verdict.rule_id;
	decision.description = verdict.description;
	return decision;
}

void vesk_report_refusal(const vesk_target *target, const vesk_decision *decision, int error_type)
{
	const char *description = decision->description != NULL ? decision->description : "";
	const char *open = decision->description != NULL ? " (" : "";
	const char *close = decision->description != NULL ? ")" : "";

	if (VESK_G(block_exception)) {
		zend_throw_exception_ex(vesk_blocked_ce, decision->rule_id, "%s() refused by rule %d%s%s%s", target->name,
			decision->rule_id, open, description, close);
		return;
	}
	php_error_docref(NULL, error_type, "Call refused by rule %d%s%s%s", decision->rule_id, open, description, close);
}

/* ---- hooked functions ------------------------------------------------------------------ */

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

	record_parameters(execute_data);
	vesk_decision decision = vesk_judge(&hook->target);
	if (decision.refuse) {
		vesk_report_refusal(&hook->target, &decision, E_WARNING);
		if (EG(exception) == NULL) {
			RETVAL_FALSE;
		}
		return;
	}
	hook->original(INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

static vesk_hook *hook_named_function(const char *name)
{
	zend_function *found = zend_hash_str_find_ptr_lc(CG(function_table), name, strlen(name));

	/* The functions of modules that are not loaded, or load after this one, are not in
	 * the table. */
	if (found == NULL || found->type != ZEND_INTERNAL_FUNCTION) {
		return NULL;
	}
	zend_internal_function *function = &found->internal_function;
	if (function->handler == vesk_call_wrapper) {
		return NULL; /* named twice */
	}

	vesk_hook *hook = pecalloc(1, sizeof *hook, 1);
	hook->function = function;
	hook->original = function->handler;
	hook->target.name = ZSTR_VAL(function->function_name);
	function->reserved[hook_slot] = hook;
	function->handler = vesk_call_wrapper;
	hook->next = hooks;
	hooks = hook;
	hook_count++;
	return hook;
}

/* vesk_func_foreach callback: wrap one intercepted function or construct. */
static void hook_function(const char *name, const char *code, int has_code, int write_log, const PdEntry *entry)
{
	vesk_target *target = vesk_construct_target(name);
	if (target == NULL) {
		vesk_hook *hook = hook_named_function(name);
		if (hook == NULL) {
			return;
		}
		target = &hook->target;
	}
	target->entry = entry;
	target->write_log = write_log;
	if (code != NULL) {
		target->category = code[0];
	} else if (entry != NULL && has_code) {
		char info[3];
		vesk_pd_database_make_info(entry, info);
		target->category = info[0];
	}
}

/* vesk.fail_closed without a storage: the listed functions and constructs are refused. */
static void hook_fail_closed(void)
{
	char *names = estrdup(INI_STR("vesk.fail_closed_functions") ? INI_STR("vesk.fail_closed_functions") : "");
	char *rest = names;
	smart_str hooked = {0};

	for (char *name; (name = php_strtok_r(rest, ", \t", &rest)) != NULL;) {
		vesk_target *target = vesk_construct_target(name);
		if (target == NULL) {
			vesk_hook *hook = hook_named_function(name);
			target = hook != NULL ? &hook->target : NULL;
		}
		if (target != NULL) {
			target->fail_closed = 1;
			smart_str_appends(&hooked, hooked.s != NULL ? ", " : "");
			smart_str_appends(&hooked, name);
		}
	}
	smart_str_0(&hooked);
	vesk_log_message(LOG_ERR, "fail-closed (vesk.fail_closed): %s %s refused while no storage is attached",
		hooked.s != NULL ? ZSTR_VAL(hooked.s) : "no function", VESK_G(mode) == VESK_MODE_DETECT ? "would be" : "are");
	smart_str_free(&hooked);
	efree(names);
}

static void open_log(void)
{
	const char *name = INI_STR("vesk.syslog_facility");
	int facility = vesk_log_facility(name);
	vesk_log_open((int)VESK_G(log_destination), facility >= 0 ? facility : LOG_USER);
	if (facility < 0) {
		vesk_log_message(LOG_WARNING, "unknown vesk.syslog_facility \"%s\"; using user", name ? name : "");
	}
}

static void register_blocked_error(void)
{
	zend_class_entry ce;
	INIT_CLASS_ENTRY(ce, "VeskBlockedError", NULL);
	vesk_blocked_ce = zend_register_internal_class_ex(&ce, zend_ce_error);
}

/* vesk.jit_cache_limit: a quantity ("16M", "0" switches the cache off); empty keeps the
 * runtime's default. */
static void set_jit_cache_limit(void)
{
	const char *text = ini_text_or_null("vesk.jit_cache_limit");
	if (text == NULL) {
		return;
	}
	zend_string *value = zend_string_init(text, strlen(text), 1);
	zend_string *setting = zend_string_init(ZEND_STRL("vesk.jit_cache_limit"), 1);
	zend_long bytes = zend_ini_parse_quantity_warn(value, setting);
	zend_string_release(setting);
	zend_string_release(value);
	vesk_set_jit_cache_limit(bytes > 0 ? (size_t)bytes : 0);
}

static PHP_GINIT_FUNCTION(vesk)
{
	memset(vesk_globals, 0, sizeof *vesk_globals);
}

PHP_MINIT_FUNCTION(vesk)
{
	REGISTER_INI_ENTRIES();
	register_blocked_error();
	open_log();
	report_refused_setting("vesk.mode", VESK_G(mode) == VESK_MODE_DETECT ? "detect" : "block");
	report_refused_setting("vesk.log", VESK_G(log_destination) == VESK_LOG_SYSLOG ? "syslog" : "php");

	hook_slot = zend_get_resource_handle("vesk");
	const char *directory = ini_text_or_null("vesk.install_dir");
	if (hook_slot < 0) {
		attach_problem = "no reserved function slot is left";
	} else if (directory != NULL && vesk_set_install_dir(directory) != 0) {
		attach_problem = "vesk.install_dir is too long";
	} else {
		zend_long scratch_limit = INI_INT("vesk.pd_scratch_limit");
		vesk_pd_set_scratch_limit(scratch_limit > 0 ? (uint64_t)scratch_limit : 0);
		AttachOptions options = {
			.image_path = ini_text_or_null("vesk.image"),
			.app_id = ini_text_or_null("vesk.app_id"),
		};
		set_jit_cache_limit();
		attach_result = vesk_make_global_copy(&options);
	}
	attach_text = pestrdup(attach_problem != NULL ? attach_problem : vesk_attach_result_text(attach_result), 1);

	if (attached()) {
		vesk_func_foreach(hook_function);
	} else {
		/* Loud when off: an operator must not learn from a breach that protection was. */
		vesk_log_message(LOG_ERR, "protection off: %s; nothing is judged", attach_text);
		if (VESK_G(fail_closed) && hook_slot >= 0) {
			hook_fail_closed();
		}
	}
	if (vesk_constructs_hook() != SUCCESS) {
		vesk_log_message(LOG_ERR, "include/require/eval cannot be judged: the include-or-eval opcode is taken");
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
	vesk_constructs_unhook();
	if (attached()) {
		vesk_free_global_copy();
	}
	attach_result = -1;
	attach_problem = NULL;
	if (attach_text != NULL) {
		pefree(attach_text, 1);
		attach_text = NULL;
	}
	vesk_log_close();
	UNREGISTER_INI_ENTRIES();
	return SUCCESS;
}

/* The request's server variables. A SAPI with its own variables (php-fpm's FastCGI
 * parameters, CGI) is asked for each name the runtime keeps: that is where the request's
 * $_SERVER comes from, and the process environment is not the request's. Without one (the
 * command line) the environment is the request. */
static void hand_over_server_variables(void)
{
	if (sapi_module.getenv == NULL) {
		vesk_init_global_server();
		return;
	}
	vesk_init_global_server_no_env();
	const char *name;
	for (int i = 0; (name = vesk_server_variable_name(i)) != NULL; i++) {
		char *value = sapi_getenv(name, strlen(name));
		if (value != NULL) {
			vesk_add_named_value_to_global_server(name, value, strlen(value));
			efree(value);
		}
	}
}

PHP_RINIT_FUNCTION(vesk)
{
	if (!active()) {
		return SUCCESS;
	}
	zend_long limit = VESK_G(history_repeat_limit);
	const char *script = SG(request_info).path_translated;

	vesk_reset_cur_php_fname();
	hand_over_server_variables();
	vesk_queue_buffer_init(limit > 0 ? (uint64_t)limit : 0);
	vesk_free_func_params_new();
	if (!attached()) {
		return SUCCESS;
	}

	/* The script about to run is the running script of the start-of-request check: its
	 * whitelist entry and the rules' script conditions apply. */
	if (script != NULL) {
		vesk_set_cur_php_fname(script, NULL, 0);
	}
	CheckResult verdict;
	vesk_check_chain_rinit(&verdict, 0, VESK_MIN_LEVEL, VESK_GROUP_ID, script);
	if (verdict.detected) {
		/* A start-of-request verdict is reported; the request itself is not refused. */
		vesk_log_record record = {
			.action = VESK_ACTION_LOG,
			.rule_id = verdict.rule_id,
			.description = verdict.description,
			.script = script,
		};
		log_record(LOG_NOTICE, &record);
	}
	return SUCCESS;
}

PHP_RSHUTDOWN_FUNCTION(vesk)
{
	if (!active()) {
		return SUCCESS;
	}
	vesk_free_func_params_new();
	vesk_reset_cur_php_fname();
	vesk_clean_global_server();
	/* The per-script memos hold this request's name pointers: forget them with the
	 * opened rule files. */
	if (attached()) {
		vesk_free_queue();
	}
	return SUCCESS;
}

PHP_MINFO_FUNCTION(vesk)
{
	char text[64];

	php_info_print_table_start();
	php_info_print_table_row(2, "vesk rule runtime", "enabled");
	if (attached()) {
		php_info_print_table_row(
			2, "Storage", vesk_get_database_version() == VESK_DB_PATTERN_V2 ? "pattern database" : "rules storage");
		php_info_print_table_row(2, "Storage path", vesk_get_current_db_path());
	} else {
		php_info_print_table_row(2, "Storage", "not attached");
		php_info_print_table_row(2, "Protection", VESK_G(fail_closed) ? "off (fail-closed)" : "off");
	}
	php_info_print_table_row(2, "Attach result", attach_text != NULL ? attach_text : "-");
	php_info_print_table_row(2, "Mode", VESK_G(mode) == VESK_MODE_DETECT ? "detect" : "block");
	snprintf(text, sizeof text, "%u", hook_count);
	php_info_print_table_row(2, "Hooked functions", text);
	snprintf(text, sizeof text, "%u", vesk_constructs_hooked());
	php_info_print_table_row(2, "Hooked constructs", text);
	VeskJitCacheStats jit;
	vesk_get_jit_cache_stats(&jit);
	snprintf(text, sizeof text, "%zu bytes, %u patterns, limit %zu", jit.bytes, jit.jit_patterns, jit.limit);
	php_info_print_table_row(2, "JIT cache", text);
	php_info_print_table_end();
	DISPLAY_INI_ENTRIES();
}

zend_module_entry vesk_module_entry = {STANDARD_MODULE_HEADER, "vesk", NULL, /* no functions of its own */
	PHP_MINIT(vesk), PHP_MSHUTDOWN(vesk), PHP_RINIT(vesk), PHP_RSHUTDOWN(vesk), PHP_MINFO(vesk), PHP_VESK_VERSION,
	PHP_MODULE_GLOBALS(vesk), PHP_GINIT(vesk), NULL, NULL, STANDARD_MODULE_PROPERTIES_EX};

#ifdef COMPILE_DL_VESK
ZEND_GET_MODULE(vesk)
#endif
