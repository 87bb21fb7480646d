#pragma once
// Timing counters (per-id rule timings, two global totals) and the plain request counters.
// The public operations are declared in vesk_runtime.h.
#include "vesk_runtime.h"
