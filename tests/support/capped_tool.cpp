// The tool with its sizing region capped at the 20 MiB it had before the region could
// grow, so that the suite takes the path of a storage that does not fit without gigabytes
// of sources. Built for the suite only: the installed tool has no such setting.
#include "commands.h"
#include "sizing_region.h"

int main(int argc, char **argv) {
  brp_sizing_cap_for_tests(VESK_CAPPED_SIZING_REGION);
  return vesk_main(argc, argv);
}
