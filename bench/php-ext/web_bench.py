"""The module under load behind nginx and php-fpm (4 workers, loopback): requests per
second and p99 latency from wrk with the module off, on with the example rules and on with
a 10,000-rule storage; then the reload run (storages A and B installed alternately under
load, each followed by a graceful reload).

usage: web_bench.py --module vesk.so --tool make-storage --work DIR --examples DIR
                    [--seconds 30] [--rounds 1] [--connections 16] [--no-reload]
"""

import argparse
import os
import re
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "tests", "web"))

import reload  # noqa: E402
import storage  # noqa: E402
from stack import WebStack  # noqa: E402

WORKERS = 4

# A page of 20 hooked calls that every storage here lets pass.
PAGE = """<?php
$text = "harmless text";
for ($i = 0; $i < 10; $i++) {
    $text = str_rot13($text);
    $decoded = base64_decode("aGFybWxlc3M=");
}
echo $text, " ", $decoded, "\\n";
"""

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def wrk(port, seconds, connections):
    run = subprocess.run(
        ["wrk", "-t2", "-c%d" % connections, "-d%ds" % seconds, "--latency", "http://127.0.0.1:%d/page.php" % port],
        capture_output=True,
        text=True,
        timeout=seconds + 60,
    )
    if run.returncode != 0:
        raise RuntimeError("wrk failed: %s" % run.stderr)
    out = run.stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = re.search(r"^\s+50%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    socket_errors = re.search(r"Socket errors: (.*)", out)
    return {
        "rps": rps,
        "p50_ms": float(p50.group(1)) * UNITS[p50.group(2)],
        "p99_ms": float(p99.group(1)) * UNITS[p99.group(2)],
        "non_2xx": int(errors.group(1)) if errors else 0,
        "socket_errors": socket_errors.group(1) if socket_errors else "",
    }


def start_stack(name, root, settings):
    stack = WebStack(root, settings, workers=WORKERS).start()
    stack.put("page.php", PAGE)
    status, body = stack.get("/page.php")
    if status != 200 or body != "harmless text harmless\n":
        stack.stop()
        raise RuntimeError("%s: the page gives %d: %s" % (name, status, body))
    return stack


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--module", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--examples", required=True)
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--connections", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=1, help="runs per case, taking turns; medians are shown")
    parser.add_argument("--no-reload", action="store_true")
    args = parser.parse_args()

    examples = os.path.join(args.work, "install-examples")
    storage.mkbin(args.tool, None, examples, lists_from=args.examples)
    large = os.path.join(args.work, "install-10000")
    rules = subprocess.run(
        ["php", "-n", os.path.join(TOP, "bench", "php-ext", "make-rules.php"), "10000"],
        capture_output=True, text=True, check=True,
    ).stdout
    storage.mkbin(args.tool, rules, large)

    cases = [
        ("module off", {}),
        ("on, example rules", {"extension": args.module, "vesk.install_dir": examples}),
        ("on, 10,000 rules", {"extension": args.module, "vesk.install_dir": large}),
    ]
    # All stacks stay up (idle workers cost nothing); the cases take turns round by round,
    # so a change in the machine's load falls on all of them alike.
    stacks = []
    try:
        for i, (name, settings) in enumerate(cases):
            stacks.append(start_stack(name, os.path.join(args.work, "stack-%d" % i), settings))
            wrk(stacks[-1].http_port, 3, args.connections)  # warm-up
        runs = [[] for _ in cases]
        for _ in range(args.rounds):
            for i, stack in enumerate(stacks):
                runs[i].append(wrk(stack.http_port, args.seconds, args.connections))
        results = []
        for (name, _), stack, case_runs in zip(cases, stacks, runs):
            results.append({
                "name": name,
                "rps": median([r["rps"] for r in case_runs]),
                "p50_ms": median([r["p50_ms"] for r in case_runs]),
                "p99_ms": median([r["p99_ms"] for r in case_runs]),
                "non_2xx": sum(r["non_2xx"] for r in case_runs),
                "socket_errors": " ".join(r["socket_errors"] for r in case_runs if r["socket_errors"]),
                "crashes": len(stack.worker_crashes()),
            })
    finally:
        for stack in stacks:
            stack.stop()

    base = results[0]
    print("\n%d php-fpm workers, wrk -t2 -c%d -d%ds, %d round(s), page of 20 hooked calls"
          % (WORKERS, args.connections, args.seconds, args.rounds))
    print("%-20s %12s %9s %9s %14s %9s %8s" % ("case", "requests/s", "p50 ms", "p99 ms", "worker us/req", "overhead", "errors"))
    for r in results:
        per_request = WORKERS / r["rps"] * 1e6
        overhead = per_request - WORKERS / base["rps"] * 1e6
        print("%-20s %12.0f %9.3f %9.3f %14.1f %+9.1f %8s" % (
            r["name"], r["rps"], r["p50_ms"], r["p99_ms"], per_request, overhead,
            "%d/%d%s" % (r["non_2xx"], r["crashes"], (" " + r["socket_errors"]) if r["socket_errors"] else "")))
    print("(worker us/req: worker time per request, workers / requests per second; overhead: against the module "
          "off; errors: non-2xx responses / worker crashes)")

    if not args.no_reload:
        root = os.path.join(args.work, "reload")
        install_dir = os.path.join(root, "install")
        image_a = storage.mkbin(args.tool, storage.probe_rules(4001), os.path.join(root, "images", "a"))
        image_b = storage.mkbin(args.tool, storage.probe_rules(4002), os.path.join(root, "images", "b"))
        os.makedirs(install_dir)
        open(os.path.join(install_dir, ".vesk-lock"), "a").close()
        storage.install(image_a, install_dir)
        settings = {"extension": args.module, "vesk.install_dir": install_dir}
        settings.update(reload.PROBE_SETTINGS)
        with WebStack(root, settings, workers=WORKERS, process_control_timeout=10) as stack:
            stack.put("probe.php", reload.PROBE_SCRIPT)
            counts = reload.run(stack, install_dir, image_a, image_b, 4001, 4002, reloads=20, seconds=30, clients=8)
        print("\nreload run (20 alternations of A and B within 30 s, graceful reloads, 8 clients):")
        for key in ("reloads", "took_effect", "seconds", "requests", "failed", "verdicts", "foreign_verdicts",
                    "worker_crashes"):
            print("  %-17s %s" % (key, counts[key]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
