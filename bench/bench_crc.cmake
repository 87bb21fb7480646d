# CRC-32 and whole-image restore throughput on a 16 MiB region, beside GNU cksum.
vesk_add_bench(bench_crc vesk_dumper vesk_region vesk_build_config)
