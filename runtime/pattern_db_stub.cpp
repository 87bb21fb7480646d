// Stand-in for the version-2 pattern database until its reader lands: no database ever
// maps, so every attach goes on to the storage region.
#include "pattern_db.h"

extern "C" {

void vesk_pd_set_v2_database_paths(const char *, const char *) {}
int vesk_pd_database_init(void) { return 0; }
void vesk_pd_database_deinit(void) {}
const void *vesk_pd_database_ptr(uint64_t) { return nullptr; }
const unsigned char *vesk_pd_database_base(void) { return nullptr; }
uint64_t vesk_pd_database_size(void) { return 0; }

}  // extern "C"
