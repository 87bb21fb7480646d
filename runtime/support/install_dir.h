#pragma once
// The runtime's installation directory: every fixed file of the module lives below it.
#include <cstddef>

#include "vesk_runtime.h"

// Builds the installation directory followed by relative into output (size bytes).
// 0, or -1 when it does not fit (output is then an empty text).
int vesk_install_path(const char *relative, char *output, std::size_t size);
