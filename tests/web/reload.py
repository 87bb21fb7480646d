"""The reload run: storages A and B installed alternately into a live installation
directory, each followed by a graceful reload of php-fpm, while clients keep requesting a
script whose verdict names the storage that judged it."""

import collections
import http.client
import threading
import time

import storage

PROBE_SCRIPT = """<?php
try {
    system("echo vesk-probe");
    echo "verdict=none";
} catch (VeskBlockedError $e) {
    echo "verdict=", $e->getCode();
}
"""

# php -d settings of a stack that serves the probe.
PROBE_SETTINGS = {"vesk.block_exception": "1"}


class Load:
    """`clients` threads that request `path` over keep-alive connections until stopped,
    counting responses by status and body, and failures (no response at all)."""

    def __init__(self, port, path, clients=4, timeout=15):
        self.port = port
        self.path = path
        self.timeout = timeout
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.bodies = collections.Counter()
        self.statuses = collections.Counter()
        self.failures = []
        self.threads = [threading.Thread(target=self._client, daemon=True) for _ in range(clients)]

    def _client(self):
        connection = None
        while not self.stopping.is_set():
            try:
                if connection is None:
                    connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
                connection.request("GET", self.path)
                response = connection.getresponse()
                body = response.read().decode("utf-8", "replace")
                with self.lock:
                    self.statuses[response.status] += 1
                    self.bodies[body] += 1
                if response.getheader("Connection", "").lower() == "close":
                    connection.close()
                    connection = None
            except (OSError, http.client.HTTPException) as error:
                with self.lock:
                    self.failures.append(repr(error))
                if connection is not None:
                    connection.close()
                connection = None
        if connection is not None:
            connection.close()

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        for t in self.threads:
            t.join(timeout=self.timeout + 5)
        return False

    def requests(self):
        with self.lock:
            return sum(self.statuses.values()) + len(self.failures)


def run(stack, install_dir, image_a, image_b, id_a, id_b, reloads=20, seconds=30.0, clients=4):
    """Alternates B, A, B ... (A is installed when the stack starts) `reloads` times within
    `seconds`. After each reload, waits until a request shows the new storage's verdict.
    Returns the counts of the run."""
    pace = seconds / (reloads + 1)
    started = time.monotonic()
    took_effect = 0
    with Load(stack.http_port, "/probe.php", clients=clients) as load:
        time.sleep(pace)
        for i in range(reloads):
            image, rule_id = (image_b, id_b) if i % 2 == 0 else (image_a, id_a)
            storage.install(image, install_dir)
            stack.reload_fpm()
            deadline = time.monotonic() + min(10.0, pace * 3)
            while time.monotonic() < deadline:
                try:
                    if stack.get("/probe.php", timeout=5)[1] == "verdict=%d" % rule_id:
                        took_effect += 1
                        break
                except OSError:
                    pass
                time.sleep(0.02)
            next_slot = started + pace * (i + 2)
            time.sleep(max(0.0, next_slot - time.monotonic()))
        elapsed = time.monotonic() - started
    expected = {"verdict=%d" % id_a, "verdict=%d" % id_b}
    return {
        "reloads": reloads,
        "took_effect": took_effect,
        "seconds": round(elapsed, 1),
        "requests": load.requests(),
        "failed": len(load.failures) + sum(n for status, n in load.statuses.items() if status != 200),
        "failures": load.failures[:5],
        "statuses": dict(load.statuses),
        "verdicts": dict(load.bodies),
        "foreign_verdicts": {body: n for body, n in load.bodies.items() if body not in expected},
        "worker_crashes": stack.worker_crashes(),
    }
