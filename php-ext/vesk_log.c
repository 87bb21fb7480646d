/* Log lines of the vesk module (see vesk_log.h for their format). */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "vesk_log.h"

#include <stdarg.h>
#include <syslog.h>

/* Renders a verdict record as one line of key=value fields and sends finished lines to PHP's error
   log or to syslog. vesk_log_format appends to the caller's buffer and vesk_log_write sends, so
   the caller joins the two, while vesk_log_message formats and sends in one step. Destination and
   facility are process-wide: before vesk_log_open sets them, and again after vesk_log_close, lines
   go to PHP's error log. */
static int log_destination = VESK_LOG_PHP;
static int log_facility = LOG_USER;

static const char *action_name(vesk_action action)
{
	switch (action) {
		case VESK_ACTION_BLOCK: return "block";
		case VESK_ACTION_WOULD_BLOCK: return "would-block";
		case VESK_ACTION_LOG: return "log";
		case VESK_ACTION_AUDIT: return "audit";
	}
	/* Reached by a value outside the enum; the action field then reads like a missing one. */
	return "-";
}

static int is_bare(unsigned char c)
{
	return c > 0x20 && c < 0x7f && c != '"' && c != '\\';
}

/* One field: " key=value", the value bare, quoted and escaped, or "-" when it is null. */
static void append_field(smart_str *out, const char *key, const char *value, size_t length)
{
	static const char hex[] = "0123456789abcdef";

	/* The separator depends on what the buffer already holds, so the first field of an empty
	   buffer gets no leading blank. */
	if (out->s != NULL && ZSTR_LEN(out->s) > 0) {
		smart_str_appendc(out, ' ');
	}
	smart_str_appends(out, key);
	smart_str_appendc(out, '=');
	if (value == NULL) {
		smart_str_appendc(out, '-');
		return;
	}
	/* An empty value starts as not bare and is written as "", which keeps it apart from the - of a
	   null. */
	int bare = length > 0;
	for (size_t i = 0; bare && i < length; i++) {
		bare = is_bare((unsigned char)value[i]);
	}
	if (bare) {
		smart_str_appendl(out, value, length);
		return;
	}
	smart_str_appendc(out, '"');
	for (size_t i = 0; i < length; i++) {
		/* Unsigned, so that c >> 4 below stays within 0 to 15 for bytes from 0x80 up. */
		unsigned char c = (unsigned char)value[i];
		switch (c) {
			case '"': smart_str_appendl(out, "\\\"", 2); break;
			case '\\': smart_str_appendl(out, "\\\\", 2); break;
			case '\n': smart_str_appendl(out, "\\n", 2); break;
			case '\r': smart_str_appendl(out, "\\r", 2); break;
			case '\t': smart_str_appendl(out, "\\t", 2); break;
			default:
				if (c >= 0x20 && c < 0x7f) {
					smart_str_appendc(out, (char)c);
				} else {
					/* Byte 0x1b becomes \x1b: hex[1] is '1' and hex[11] is 'b'. The array has no
					   terminator, hence the explicit length. */
					char escaped[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
					smart_str_appendl(out, escaped, 4);
				}
		}
	}
	smart_str_appendc(out, '"');
}

static void append_text(smart_str *out, const char *key, const char *value)
{
	append_field(out, key, value, value != NULL ? strlen(value) : 0);
}

void vesk_log_format(smart_str *out, const vesk_log_record *record, size_t param_max)
{
	char number[24];

	if (record->rule_id >= 0) {
		snprintf(number, sizeof number, "%d", record->rule_id);
		append_text(out, "rule", number);
	} else {
		append_text(out, "rule", NULL);
	}
	append_text(out, "action", action_name(record->action));
	append_text(out, "description", record->description);
	append_text(out, "function", record->function);
	append_text(out, "script", record->script);
	snprintf(number, sizeof number, "%u", record->line);
	append_text(out, "line", number);
	/* Request values carry their length, so a NUL byte inside one is written as \x00 and does not
	   end the value. */
	if (record->uri != NULL) {
		append_field(out, "uri", record->uri, record->uri_length);
	}
	if (record->host != NULL) {
		append_field(out, "host", record->host, record->host_length);
	}
	if (record->param != NULL && param_max > 0) {
		/* The cut counts raw bytes before escaping: with param_max 3, five bytes a, b, newline, c,
		   d give "ab\n", and the field can grow to four times param_max plus quotes. */
		append_field(out, "param", record->param, record->param_length < param_max ? record->param_length : param_max);
	}
	smart_str_0(out);
}

void vesk_log_open(int destination, int facility)
{
	log_destination = destination;
	log_facility = facility;
	if (destination == VESK_LOG_SYSLOG) {
		/* No LOG_NDELAY: each process connects at its first line, so php-fpm's workers do
		 * not share the master's socket. PHP's own error_log=syslog opens the log with its
		 * ident later; the facility still goes with every line. */
		openlog("vesk", LOG_PID, facility);
	}
}

void vesk_log_close(void)
{
	if (log_destination == VESK_LOG_SYSLOG) {
		closelog();
	}
	log_destination = VESK_LOG_PHP;
}

void vesk_log_write(int priority, const char *line)
{
	if (log_destination == VESK_LOG_SYSLOG) {
		/* The line is an argument, not the format, because a uri in it may hold percent signs such
		   as %20. */
		syslog(log_facility | priority, "%s", line);
		return;
	}
	char *prefixed;
	spprintf(&prefixed, 0, "vesk: %s", line);
	php_log_err_with_severity(prefixed, priority);
	efree(prefixed);
}

void vesk_log_message(int priority, const char *format, ...)
{
	va_list args;
	char *line;

	va_start(args, format);
	vspprintf(&line, 0, format, args);
	va_end(args);
	vesk_log_write(priority, line);
	efree(line);
}

int vesk_log_facility(const char *name)
{
	static const struct {
		const char *name;
		int facility;
	} names[] = {
		{"user", LOG_USER},
		{"daemon", LOG_DAEMON},
		{"auth", LOG_AUTH},
		{"authpriv", LOG_AUTHPRIV},
		{"local0", LOG_LOCAL0},
		{"local1", LOG_LOCAL1},
		{"local2", LOG_LOCAL2},
		{"local3", LOG_LOCAL3},
		{"local4", LOG_LOCAL4},
		{"local5", LOG_LOCAL5},
		{"local6", LOG_LOCAL6},
		{"local7", LOG_LOCAL7},
	};
	/* Case is ignored, and a null name skips the loop and gives -1 like an unknown one. */
	for (size_t i = 0; name != NULL && i < sizeof names / sizeof names[0]; i++) {
		if (strcasecmp(name, names[i].name) == 0) {
			return names[i].facility;
		}
	}
	return -1;
}
