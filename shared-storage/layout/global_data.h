#pragma once
// The storage's root record: entry 0 of every storage region's root pointer table.
// 299 slots of 8 bytes; its layout is part of the image format.
#include <cstdint>

#include "map_record.h"
#include "rev_ordered_set_record.h"
#include "rule_records.h"
#include "unaligned.h"

struct RcePattern;

constexpr int VESK_ENV_TABLE_SLOTS = 256;

struct VESK_PACKED GlobalData {
  RcePattern *rce_patterns;               // slot 0
  MapRecord transformators;               // slots 1-4
  MapRecord black_urls;                   // slots 5-8
  unsigned char reserved[24];             // slots 9-11, always zero in an image
  Rule *detectors;                        // slot 12
  void *groups_detectors;                 // slot 13: first GroupDetector
  MapRecord groups;                       // slots 14-17
  MapRecord rules_whitelist;              // slots 18-21, zero (the module keeps its own map)
  MapRecord old_format;                   // slots 22-25
  MapRecord old_convert;                  // slots 26-29
  MapRecord writeloggers;                 // slots 30-33
  FpIndex fp_rules;                       // slots 34-38
  char *env_table[VESK_ENV_TABLE_SLOTS];  // slots 39-294
  int64_t signs;                          // slot 295
  RevOrderedSet exclude_files;            // slots 296-298
};
static_assert(sizeof(GlobalData) == 2392);
static_assert(__builtin_offsetof(GlobalData, rce_patterns) == 0);
static_assert(__builtin_offsetof(GlobalData, transformators) == 8);
static_assert(__builtin_offsetof(GlobalData, black_urls) == 40);
static_assert(__builtin_offsetof(GlobalData, reserved) == 72);
static_assert(__builtin_offsetof(GlobalData, detectors) == 96);
static_assert(__builtin_offsetof(GlobalData, groups_detectors) == 104);
static_assert(__builtin_offsetof(GlobalData, groups) == 112);
static_assert(__builtin_offsetof(GlobalData, rules_whitelist) == 144);
static_assert(__builtin_offsetof(GlobalData, old_format) == 176);
static_assert(__builtin_offsetof(GlobalData, old_convert) == 208);
static_assert(__builtin_offsetof(GlobalData, writeloggers) == 240);
static_assert(__builtin_offsetof(GlobalData, fp_rules) == 272);
static_assert(__builtin_offsetof(GlobalData, env_table) == 312);
static_assert(__builtin_offsetof(GlobalData, signs) == 2360);
static_assert(__builtin_offsetof(GlobalData, exclude_files) == 2368);

// A pointer from the env table array may sit at an unaligned address; read it with
// vesk::load_ptr<char>(gd->env_table, i).
