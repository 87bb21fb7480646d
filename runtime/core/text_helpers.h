#pragma once
// Text helpers shared by the tool and the module.

// New heap text without leading and trailing white space; null only when memory runs out.
char *vesk_my_strtrim(const char *text);
