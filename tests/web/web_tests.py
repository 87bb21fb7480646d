"""End-to-end tests of the PHP module as operators run it: behind nginx and php-fpm on
loopback ports, with real HTTP requests; and the command-line cases that need a process of
their own (syslog through a socket the test owns, "php -r").

usage: web_tests.py --module vesk.so --tool make-storage --work DIR
Prints one line per test and "N passed, M failed" at the end; exit status 0 when all pass.
"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import reload  # noqa: E402
import storage  # noqa: E402
from stack import WebStack  # noqa: E402

ARGS = None

RUN_SCRIPT = """<?php
$result = system($_GET["cmd"] ?? "echo vesk-harmless");
echo "\\nresult=", var_export($result, true), "\\n";
"""
INCLUDE_SCRIPT = """<?php
$result = include __DIR__ . "/" . ($_GET["file"] ?? "lib.inc");
echo "\\nresult=", var_export($result, true), "\\n";
"""


def fixture_rules():
    with open(os.path.join(HERE, "fixtures", "rules.yaml")) as f:
        return f.read()


def whitelist(output, script, ids):
    subprocess.run(
        ["php", "-n", os.path.join(HERE, "..", "php-ext", "make-whitelist.php"), output, script, ids], check=True
    )


def module_settings(install_dir, **extra):
    settings = {"extension": ARGS.module, "vesk.install_dir": install_dir}
    settings.update(extra)
    return settings


class WebStackTest(unittest.TestCase):
    """The module in php-fpm with the fixture rules. The pool's environment carries request
    variables of its own, which the module must not take for the request's."""

    @classmethod
    def setUpClass(cls):
        cls.root = os.path.join(ARGS.work, "stack")
        install_dir = os.path.join(cls.root, "install")
        storage.mkbin(ARGS.tool, fixture_rules(), install_dir)
        cls.stack = WebStack(
            cls.root,
            module_settings(install_dir),
            workers=2,
            pool_env={"REQUEST_URI": "/from-the-environment", "HTTP_HOST": "environment.invalid"},
        )
        whitelist(os.path.join(install_dir, "rules_whitelist"), os.path.join(cls.stack.docroot, "whitelisted.php"), "3001")
        cls.stack.put("run.php", RUN_SCRIPT)
        cls.stack.put("whitelisted.php", RUN_SCRIPT)
        cls.stack.put("include.php", INCLUDE_SCRIPT)
        cls.stack.put("lib.inc", "<?php return 'included';")
        cls.stack.put("start.php", "<?php echo 'started';")
        cls.stack.start()

    @classmethod
    def tearDownClass(cls):
        cls.stack.stop()

    def test_requests(self):
        cases = [
            # path, text the page shows, text it must not show
            ("/run.php?cmd=echo+vesk-harmless", "vesk-harmless\n\nresult='vesk-harmless'", "refused"),
            ("/run.php?cmd=echo+vesk-forbidden",
             "system(): Call refused by rule 3001 (Forbidden command)", "result='vesk-forbidden'"),
            ("/whitelisted.php?cmd=echo+vesk-forbidden", "vesk-forbidden\n\nresult='vesk-forbidden'", "refused"),
            ("/include.php", "result='included'", "refused"),
            ("/include.php?file=forbidden-include.inc",
             "include(): Call refused by rule 3003 (Forbidden include)", "Failed to open stream"),
        ]
        for path, shown, hidden in cases:
            with self.subTest(path=path):
                status, body = self.stack.get(path)
                self.assertEqual(status, 200, body)
                self.assertIn(shown, body)
                self.assertNotIn(hidden, body)

    def test_refusal_is_logged_with_the_request(self):
        self.stack.get("/run.php?cmd=echo+vesk-forbidden")
        log = self.stack.read(self.stack.php_error_log)
        self.assertRegex(
            log,
            r'vesk: rule=3001 action=block description="Forbidden command" function=system '
            r"script=\S+/www/run\.php line=2 uri=/run\.php\?cmd=echo\+vesk-forbidden host=127\.0\.0\.1:\d+ "
            r'param="echo vesk-forbidden"',
        )

    def test_start_of_request_sees_the_requests_server_variables(self):
        probe = uuid.uuid4().hex
        status, body = self.stack.get("/start.php?probe=" + probe, headers={"Host": "web.test"})
        self.assertEqual((status, body), (200, "started"))
        lines = [l for l in self.stack.read(self.stack.php_error_log).splitlines() if probe in l]
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(
            lines[0],
            r'rule=3002 action=log description="Request start" function=- script=\S+/www/start\.php line=0 '
            r"uri=/start\.php\?probe=%s host=web\.test$" % probe,
        )
        self.assertNotIn("environment", self.stack.read(self.stack.php_error_log))

    def test_the_workers_share_the_masters_attach(self):
        # Module start ran once, in the master: phpinfo of a worker names the storage that
        # the master attached.
        self.stack.put("info.php", "<?php phpinfo(INFO_MODULES);")
        body = self.stack.get("/info.php")[1]
        self.assertRegex(body, r'Storage path </td><td class="v">\S+/install/\.rules ')
        self.assertEqual(self.stack.worker_crashes(), [])


class ProtectionOffTest(unittest.TestCase):
    """Nothing to attach: one line from the master at each start, none per worker or per
    request; with vesk.fail_closed the listed calls are refused."""

    def test_one_line_per_master_start(self):
        root = os.path.join(ARGS.work, "off")
        empty = os.path.join(root, "empty")
        os.makedirs(empty)
        with WebStack(root, module_settings(empty, **{"vesk.fail_closed": "1"}), workers=3) as stack:
            stack.put("run.php", RUN_SCRIPT)
            for _ in range(6):
                status, body = stack.get("/run.php?cmd=echo+anything")
                self.assertEqual(status, 200)
                self.assertIn("system(): Call refused by rule 0 (no storage attached (vesk.fail_closed))", body)
            stack.reload_fpm()
            self.assertTrue(self._wait_for_lines(stack, 2), stack.read(stack.fpm_log))
            self.assertEqual(stack.get("/run.php")[0], 200)
            log = stack.read(stack.php_error_log)
        off = re.findall(r"vesk: protection off: no storage: no \.rules under \S+/empty/ .*; nothing is judged", log)
        self.assertEqual(len(off), 2, log)
        self.assertEqual(log.count("vesk: fail-closed (vesk.fail_closed)"), 2, log)
        self.assertIn('rule=- action=block description="no storage attached (vesk.fail_closed)" function=system', log)

    @staticmethod
    def _wait_for_lines(stack, count, seconds=15):
        import time

        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if stack.read(stack.php_error_log).count("vesk: protection off") >= count:
                return True
            time.sleep(0.1)
        return False


class ReloadTest(unittest.TestCase):
    """Storages A and B installed alternately 20 times within 30 s, each followed by a
    graceful reload, under load from 4 clients against 4 workers."""

    def test_alternating_storages_under_load(self):
        root = os.path.join(ARGS.work, "reload")
        install_dir = os.path.join(root, "install")
        images = os.path.join(root, "images")
        image_a = storage.mkbin(ARGS.tool, storage.probe_rules(4001), os.path.join(images, "a"))
        image_b = storage.mkbin(ARGS.tool, storage.probe_rules(4002), os.path.join(images, "b"))
        os.makedirs(install_dir)
        open(os.path.join(install_dir, ".vesk-lock"), "a").close()
        storage.install(image_a, install_dir)
        settings = module_settings(install_dir, **reload.PROBE_SETTINGS)
        with WebStack(root, settings, workers=4, process_control_timeout=10) as stack:
            stack.put("probe.php", reload.PROBE_SCRIPT)
            self.assertEqual(stack.get("/probe.php")[1], "verdict=4001")
            counts = reload.run(stack, install_dir, image_a, image_b, 4001, 4002, reloads=20, seconds=30)
        print("\nreload run: %s" % counts, file=sys.stderr)
        self.assertEqual(counts["failed"], 0, counts)
        self.assertEqual(counts["foreign_verdicts"], {}, counts)
        self.assertEqual(counts["worker_crashes"], [], counts)
        self.assertEqual(counts["took_effect"], 20, counts)
        self.assertLessEqual(counts["seconds"], 35, counts)
        self.assertGreater(counts["requests"], 100, counts)


class CommandLineTest(unittest.TestCase):
    """The module in the command-line interpreter, for what needs a process of its own."""

    @classmethod
    def setUpClass(cls):
        cls.install_dir = os.path.join(ARGS.work, "cli", "install")
        storage.mkbin(ARGS.tool, fixture_rules(), cls.install_dir)

    def php(self, code, *settings, wrapper=()):
        command = list(wrapper) + ["php", "-n", "-d", "extension=" + ARGS.module, "-d",
                                   "vesk.install_dir=" + self.install_dir]
        for s in settings:
            command += ["-d", s]
        return subprocess.run(command + ["-r", code], capture_output=True, text=True, timeout=60)

    def test_command_line_code_is_no_eval(self):
        # The rule on eval would refuse this code, were "php -r" taken for an eval.
        run = self.php('$vesk_forbidden_eval = 1; echo "ran\\n"; var_dump(eval("return \\$vesk_forbidden_eval;"));')
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("ran\n", run.stdout)
        self.assertIn("eval(): Call refused by rule 3004 (Forbidden eval)", run.stdout)
        self.assertIn("bool(false)", run.stdout)

    def test_syslog_through_a_socket_of_our_own(self):
        """vesk.log=syslog, with /dev/log of a private mount namespace bound to a socket
        that this test reads; the machine's logger is never reached."""
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare for a private mount namespace")
        if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
            self.skipTest("private mount namespaces are not permitted here")
        dev = os.path.join(ARGS.work, "cli", "dev")
        os.makedirs(dev)
        receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            receiver.bind(os.path.join(dev, "log"))
            receiver.settimeout(20)
            # A /dev of our own: the devices php needs, and the socket as "log".
            script = (
                'set -e; d="$1"; shift; '
                "for n in null zero random urandom; do touch \"$d/$n\"; mount --bind \"/dev/$n\" \"$d/$n\"; done; "
                'mount --rbind "$d" /dev; exec "$@"'
            )
            wrapper = ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", dev]
            run = self.php('var_dump(system("echo vesk-forbidden"));', "vesk.log=syslog",
                           "vesk.syslog_facility=local3", wrapper=wrapper)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertIn("Call refused by rule 3001", run.stdout)
            self.assertNotIn("rule=3001", run.stdout + run.stderr)
            # The start-of-request rule reports first; the refusal follows.
            messages = [receiver.recv(8192).decode("utf-8", "replace") for _ in range(2)]
        finally:
            receiver.close()
        # local3 (19) * 8 + warning (4)
        self.assertRegex(messages[0], r"^<157>.*vesk\[\d+\]: rule=3002 action=log ")
        self.assertRegex(
            messages[1],
            r'^<156>.*vesk\[\d+\]: rule=3001 action=block description="Forbidden command" function=system '
            r'script="Command line code" line=1 param="echo vesk-forbidden"$',
        )


class Result(unittest.TextTestResult):
    pass


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--module", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("tests", nargs="*")
    ARGS = parser.parse_args()
    loader = unittest.TestLoader()
    if ARGS.tests:
        suite = loader.loadTestsFromNames(ARGS.tests, sys.modules[__name__])
    else:
        suite = loader.loadTestsFromModule(sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2, resultclass=Result).run(suite)
    failed = len(result.failures) + len(result.errors)
    passed = result.testsRun - failed - len(result.skipped)
    line = "web: %d passed, %d failed" % (passed, failed)
    if result.skipped:
        line += ", %d skipped" % len(result.skipped)
    print(line)
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
