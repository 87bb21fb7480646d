#include "test_restore_data.h"

#include "brp_alloc.h"
#include "fatal.h"

// First step of the self-test only: the root record must be reachable. The list and
// section checks join as their readers land.
void test_restore_data(void *storage, void * /*region*/) {
  if (!brp_get_pointer_with_number(storage, 0)) vesk_fatal("[0140] Something wrong on restore pointer test");
}
