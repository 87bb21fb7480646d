/*
 * Log lines of the vesk module: one line per verdict with fixed key=value fields, written to
 * PHP's error log or to syslog.
 *
 *   rule=1001 action=block description="Forbidden command" function=system
 *   script=/srv/www/run.php line=12 uri=/run.php?c=1 host=shop.example param="rm -rf /"
 *
 * Keys always appear in this order; uri and host only when the request has them, param only
 * when there is a parameter to show. A value is written bare when it is non-empty printable
 * ASCII without blanks, quotes or backslashes; otherwise it is quoted, with \" \\ \n \r \t
 * and \xHH for every other byte outside printable ASCII, so a line never breaks and never
 * carries a terminal control sequence. A missing value is "-".
 */
#ifndef VESK_LOG_H
#define VESK_LOG_H

#include "php.h"
#include "zend_smart_str.h"

typedef enum vesk_action {
	VESK_ACTION_BLOCK,       /* the call was refused */
	VESK_ACTION_WOULD_BLOCK, /* detect mode: the call would have been refused and ran */
	VESK_ACTION_LOG,         /* a rule that only reports */
	VESK_ACTION_AUDIT        /* a write-logger call that matched no rule (vesk.audit) */
} vesk_action;

typedef struct vesk_log_record {
	vesk_action action;
	int rule_id;             /* negative: no rule */
	const char *description; /* or null */
	const char *function;    /* or null: the start of the request */
	const char *script;      /* or null */
	uint32_t line;
	const char *uri; /* or null: no request */
	size_t uri_length;
	const char *host; /* or null */
	size_t host_length;
	const char *param; /* or null: no parameter */
	size_t param_length;
} vesk_log_record;

/* Log destinations (vesk.log). */
#define VESK_LOG_PHP 0
#define VESK_LOG_SYSLOG 1

/* The line of a record without a prefix, the parameter cut to param_max bytes first
 * (0: no param field). */
void vesk_log_format(smart_str *out, const vesk_log_record *record, size_t param_max);

/* Opens syslog for the module when destination is VESK_LOG_SYSLOG. */
void vesk_log_open(int destination, int facility);
void vesk_log_close(void);
/* Writes one line: "vesk: " + line to PHP's error log, or line to syslog with the priority
 * (LOG_WARNING, LOG_NOTICE ...). */
void vesk_log_write(int priority, const char *line);
/* A module message (start-up, configuration) through the same destination. */
void vesk_log_message(int priority, const char *format, ...) ZEND_ATTRIBUTE_FORMAT(printf, 2, 3);
/* The syslog facility of a name ("user", "daemon", "auth", "authpriv", "local0" ...
 * "local7"), or -1. */
int vesk_log_facility(const char *name);

#endif /* VESK_LOG_H */
