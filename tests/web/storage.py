"""Rule storages for the web tests and benchmarks, built with make-storage, and their safe
installation into a live installation directory."""

import os
import shutil
import subprocess
import tempfile


def mkbin(tool, rules_yaml, install_dir, lists_from=None):
    """Builds rules_yaml (a text) with `make-storage mkbin` and installs the image as
    install_dir/.rules with the lock file image restores need. lists_from: a directory whose
    files (list files) are copied next to rules.yaml first. Returns the image path."""
    os.makedirs(install_dir, exist_ok=True)
    source = tempfile.mkdtemp(prefix="src-", dir=install_dir)
    try:
        if lists_from:
            for name in os.listdir(lists_from):
                shutil.copy(os.path.join(lists_from, name), source)
        if rules_yaml is not None:
            with open(os.path.join(source, "rules.yaml"), "w") as f:
                f.write(rules_yaml)
        run = subprocess.run([tool, "mkbin"], cwd=source, capture_output=True, text=True)
        if run.returncode != 0:
            raise RuntimeError("mkbin failed (%d):\n%s%s" % (run.returncode, run.stdout, run.stderr))
        image = os.path.join(install_dir, ".rules")
        os.replace(os.path.join(source, ".rules"), image)
    finally:
        shutil.rmtree(source, ignore_errors=True)
    open(os.path.join(install_dir, ".vesk-lock"), "a").close()
    return image


INSTALLER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "install-storage.sh")


def install(image, install_dir):
    """Installs a built image (the .rules of a build directory) into a live installation
    directory with the project's installer: a copy under a temporary name in the target
    directory, flushed to disk, then renamed over the old one, so a reader opens either the
    whole old image or the whole new one."""
    run = subprocess.run(["bash", INSTALLER, os.path.dirname(image), install_dir], capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError("install-storage.sh failed (%d):\n%s%s" % (run.returncode, run.stdout, run.stderr))


def probe_rules(rule_id):
    """A storage whose one rule refuses system("echo vesk-probe") with rule_id."""
    return """preffix:
  - e: [system, exec]
  - f: [fopen, include]
rules_group:
  - group:
      group_id: 1
      group_name: reload
      app_name_id: 0
      enabled: yes
rules:
  - rule:
      id: %d
      description: Probe of storage %d
      group_id: 1
      action: BLOCK
      funcname: system
      detection: 'c:e'
      check_buf: 'r:vesk-probe'
""" % (
        rule_id,
        rule_id,
    )
