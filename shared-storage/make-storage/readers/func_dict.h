#pragma once
// The built-in PHP function dictionary (name -> small numeric id) and the static
// function-parameter environment table. Both are constant data of the program; no source
// file supplies them.
#include <cstdint>

#include "unaligned.h"

constexpr int FUNC_DICT_NAME_SIZE = 512;
constexpr int FUNC_DICT_ENTRIES = 59;  // the end record follows them

struct VESK_PACKED FuncDictEntry {
  unsigned char used;  // 1 for every entry, 0 in the end record
  unsigned char id;
  char name[FUNC_DICT_NAME_SIZE];
};
static_assert(sizeof(FuncDictEntry) == 514);
static_assert(__builtin_offsetof(FuncDictEntry, used) == 0);
static_assert(__builtin_offsetof(FuncDictEntry, id) == 1);
static_assert(__builtin_offsetof(FuncDictEntry, name) == 2);

// Readers walk it from position 0 until an entry whose `used` is 0.
extern const FuncDictEntry FuncDict[FUNC_DICT_ENTRIES + 1];

// Ready-made environment assignments for collected function parameters: records 0-9 hold
// "PHPFP_A=" to "PHPFP_J=", record 10 "PHPFP_NAM="; the rest of each record is zero. A
// collector copies a record and writes parameter k behind its "=" (from byte 8 on).
constexpr int FUNC_PARAM_ENV_RECORDS = 11;
constexpr int FUNC_PARAM_ENV_RECORD_SIZE = 1035;
constexpr int FUNC_PARAM_ENV_VALUE_OFFSET = 8;

struct VESK_PACKED FuncParamEnvRecord {
  char text[FUNC_PARAM_ENV_RECORD_SIZE];
};
static_assert(sizeof(FuncParamEnvRecord) == 1035);

extern const FuncParamEnvRecord FUNC_PARAM_ENV[FUNC_PARAM_ENV_RECORDS];
