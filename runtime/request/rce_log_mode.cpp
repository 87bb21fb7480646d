// The RCE log mode: turned on by a matching RCE pattern that asks for logging (the fast
// parameter checks), off by the module; while it is on, every detection is reported as an
// internal one.
#include "request_context.h"

namespace {

int g_rce_log_mode;

}  // namespace

extern "C" {

void vesk_set_logger_rce(void) { g_rce_log_mode = 1; }
void vesk_reset_logger_rce(void) { g_rce_log_mode = 0; }
int vesk_is_rce_logger_log_mode(void) { return g_rce_log_mode; }

}  // extern "C"
