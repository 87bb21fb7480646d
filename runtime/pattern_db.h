#pragma once
// The version-2 pattern database: a read-only mapping of a prepared file of Hyperscan
// databases and a bitset program. The attach tries it before any storage region.
//
// C linkage, so that the module's C interface can later declare any of these as they are.
#include <cstdint>

extern "C" {

// Replaces each candidate path that is given (A: "sigs/PA_RULES_VERSION/.rules.v2", B:
// ".rules.v2" under the installation directory by default).
void vesk_pd_set_v2_database_paths(const char *path_a, const char *path_b);

// Maps the newer candidate and checks its header: 1 when a database is mapped, else 0
// (nothing is mapped then). Copies the chosen path into the current database path.
int vesk_pd_database_init(void);

// Releases the mapping, its descriptor and the scan scratch space.
void vesk_pd_database_deinit(void);

// The address of a file offset inside the mapping; null for 0, for -1 (none) and when no
// database is mapped.
const void *vesk_pd_database_ptr(uint64_t offset);

// The start of the mapping and its size in bytes: null and 0 when no database is mapped.
const unsigned char *vesk_pd_database_base(void);
uint64_t vesk_pd_database_size(void);

}  // extern "C"
