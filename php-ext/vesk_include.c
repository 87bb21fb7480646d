/*
 * include, include_once, require, require_once and eval, judged as the functions of those
 * names that a storage lists, with the included path or the evaluated code as the call's one
 * parameter.
 *
 * A user opcode handler of ZEND_INCLUDE_OR_EVAL sees every execution of the construct with
 * its kind, also an include_once of a file that is already included; the compile hooks
 * would see neither. The main script of a request, auto_prepend_file and the code of
 * "php -r" are compiled without that opcode, so they are never judged as an include or an
 * eval.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "zend_compile.h"
#include "zend_exceptions.h"
#include "zend_execute.h"

#include "php_vesk.h"

static vesk_target constructs[] = {
	{.name = "include"},
	{.name = "include_once"},
	{.name = "require"},
	{.name = "require_once"},
	{.name = "eval"},
};
static int hooked[sizeof constructs / sizeof constructs[0]];
static user_opcode_handler_t previous_handler;
static int handler_installed;

vesk_target *vesk_construct_target(const char *name)
{
	for (size_t i = 0; i < sizeof constructs / sizeof constructs[0]; i++) {
		if (strcmp(constructs[i].name, name) == 0) {
			hooked[i] = 1;
			return &constructs[i];
		}
	}
	return NULL;
}

unsigned vesk_constructs_hooked(void)
{
	unsigned count = 0;
	for (size_t i = 0; i < sizeof hooked / sizeof hooked[0]; i++) {
		count += hooked[i] != 0;
	}
	return count;
}

static vesk_target *target_of(uint32_t kind)
{
	size_t i;
	switch (kind) {
		case ZEND_INCLUDE: i = 0; break;
		case ZEND_INCLUDE_ONCE: i = 1; break;
		case ZEND_REQUIRE: i = 2; break;
		case ZEND_REQUIRE_ONCE: i = 3; break;
		case ZEND_EVAL: i = 4; break;
		default: return NULL;
	}
	return hooked[i] ? &constructs[i] : NULL;
}

static void free_operand(const zend_op *opline, zend_execute_data *execute_data)
{
	if (opline->op1_type & (IS_TMP_VAR | IS_VAR)) {
		zval_ptr_dtor_nogc(EX_VAR(opline->op1.var));
	}
}

/* The construct's operand as text, converted as PHP converts it. An object's __toString
 * runs here; when the operand is a temporary the text takes its place, so PHP includes
 * exactly what was judged. Null (with an exception pending) when the conversion threw. */
static zend_string *operand_text(const zend_op *opline, zend_execute_data *execute_data)
{
	zval *operand = zend_get_zval_ptr(opline, opline->op1_type, &opline->op1, execute_data);
	if (operand == NULL || Z_TYPE_P(operand) == IS_UNDEF) {
		return ZSTR_EMPTY_ALLOC();
	}
	ZVAL_DEREF(operand);
	if (Z_TYPE_P(operand) == IS_STRING) {
		return zend_string_copy(Z_STR_P(operand));
	}
	if (Z_TYPE_P(operand) == IS_ARRAY) {
		return ZSTR_EMPTY_ALLOC(); /* PHP refuses it itself, with "Array to string" */
	}
	zend_string *text = zval_try_get_string_func(operand);
	if (text != NULL && Z_TYPE_P(operand) == IS_OBJECT && (opline->op1_type & (IS_TMP_VAR | IS_VAR))) {
		zval *slot = EX_VAR(opline->op1.var);
		zval_ptr_dtor_nogc(slot);
		ZVAL_STR_COPY(slot, text);
	}
	return text;
}

static int include_or_eval_handler(zend_execute_data *execute_data)
{
	const zend_op *opline = EX(opline);
	vesk_target *target = target_of(opline->extended_value);

	if (target != NULL) {
		zend_string *text = operand_text(opline, execute_data);
		if (text == NULL) {
			/* __toString threw: the exception is already on its way (EX(opline) points at
			 * its handler), the construct never runs. */
			free_operand(opline, execute_data);
			if (opline->result_type != IS_UNUSED) {
				ZVAL_UNDEF(EX_VAR(opline->result.var));
			}
			return ZEND_USER_OPCODE_CONTINUE;
		}
		vesk_free_func_params_new();
		vesk_add_func_param_value_add_new(ZSTR_VAL(text), (int32_t)(ZSTR_LEN(text) > 4096 ? 4096 : ZSTR_LEN(text)));
		zend_string_release(text);

		vesk_decision decision = vesk_judge(target);
		if (decision.refuse) {
			int is_require = opline->extended_value == ZEND_REQUIRE || opline->extended_value == ZEND_REQUIRE_ONCE;
			/* As PHP's own failed include: a warning and false, a fatal error for require
			 * (which does not come back). */
			vesk_report_refusal(target, &decision, is_require ? E_COMPILE_ERROR : E_WARNING);
			free_operand(opline, execute_data);
			if (EG(exception) != NULL) {
				/* VeskBlockedError, or an error handler that threw */
				if (opline->result_type != IS_UNUSED) {
					ZVAL_UNDEF(EX_VAR(opline->result.var));
				}
				return ZEND_USER_OPCODE_CONTINUE;
			}
			if (opline->result_type != IS_UNUSED) {
				ZVAL_FALSE(EX_VAR(opline->result.var));
			}
			EX(opline) = opline + 1;
			return ZEND_USER_OPCODE_CONTINUE;
		}
	}
	return previous_handler != NULL ? previous_handler(execute_data) : ZEND_USER_OPCODE_DISPATCH;
}

int vesk_constructs_hook(void)
{
	if (vesk_constructs_hooked() == 0 || handler_installed) {
		return SUCCESS;
	}
	previous_handler = zend_get_user_opcode_handler(ZEND_INCLUDE_OR_EVAL);
	if (zend_set_user_opcode_handler(ZEND_INCLUDE_OR_EVAL, include_or_eval_handler) != SUCCESS) {
		return FAILURE;
	}
	handler_installed = 1;
	return SUCCESS;
}

void vesk_constructs_unhook(void)
{
	if (handler_installed) {
		zend_set_user_opcode_handler(ZEND_INCLUDE_OR_EVAL, previous_handler);
		handler_installed = 0;
	}
	previous_handler = NULL;
	memset(hooked, 0, sizeof hooked);
	for (size_t i = 0; i < sizeof constructs / sizeof constructs[0]; i++) {
		const char *name = constructs[i].name;
		constructs[i] = (vesk_target){.name = name};
	}
}
