#pragma once
// The module's key=value configuration and its environment lookup. The public operations
// are declared in vesk_runtime.h.
#include <cstddef>

#include "map_record.h"
#include "vesk_runtime.h"

// Lines longer than this are read in pieces, each piece as a line of its own.
inline constexpr std::size_t VESK_CONFIG_LINE_SIZE = 30000;

// The configuration read last: key -> zero-terminated value.
const MapRecord *vesk_internal_config();
