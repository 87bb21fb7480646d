# Per-call costs of the request context, the timing counters and the path resolution.
vesk_add_bench(bench_runtime vesk_runtime)
