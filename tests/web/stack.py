"""A private nginx + php-fpm stack for the module's web tests and benchmarks.

Everything lives in one temporary directory: configuration, logs, pid files, the document
root. Both servers listen on loopback ports picked at run time and run in the foreground as
children of this process, so stopping them never touches another process. Use it as a
context manager: the servers are stopped on the way out, also when a test fails.

php-fpm runs with -n: no php.ini and no conf.d, so opcache is not loaded and only the
settings given here apply.
"""

import http.client
import os
import pwd
import shutil
import signal
import socket
import subprocess
import time

PHP_FPM = shutil.which("php-fpm8.2") or "/usr/sbin/php-fpm8.2"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"


def free_port():
    """A loopback port that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, seconds=15.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("server exited with status %s before it listened" % process.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d after %.0f s" % (port, seconds))


class WebStack:
    """nginx in front of a php-fpm pool of `workers` static workers.

    php_settings are passed to php-fpm as -d options (the master reads them, so a module
    named there starts in the master); pool_env adds variables to the workers' environment.
    """

    def __init__(self, root, php_settings=None, workers=2, pool_env=None, process_control_timeout=10):
        self.root = root
        self.docroot = os.path.join(root, "www")
        self.logs = os.path.join(root, "logs")
        self.php_settings = dict(php_settings or {})
        self.workers = workers
        self.pool_env = dict(pool_env or {})
        self.process_control_timeout = process_control_timeout
        self.fpm = None
        self.nginx = None
        self.http_port = None
        self.fpm_port = None
        for d in (self.docroot, self.logs, os.path.join(root, "nginx-temp")):
            os.makedirs(d, exist_ok=True)
        self.php_error_log = os.path.join(self.logs, "php-error.log")
        self.fpm_log = os.path.join(self.logs, "php-fpm.log")
        self.nginx_log = os.path.join(self.logs, "nginx-error.log")

    # ---- configuration ------------------------------------------------------------------

    def _nginx_user(self):
        """Under root nginx's workers run as nobody: they read nothing of ours (php-fpm
        reads the scripts) and write only their temporary folder, which is theirs."""
        if os.geteuid() != 0:
            return ""
        nobody = pwd.getpwnam("nobody")
        temp = os.path.join(self.root, "nginx-temp")
        os.chown(temp, nobody.pw_uid, nobody.pw_gid)
        os.chmod(self.root, 0o755)
        return "user nobody %s;" % ("nogroup" if _group_exists("nogroup") else "nobody")

    def _write_configs(self):
        self.fpm_port = free_port()
        self.http_port = free_port()
        env_lines = "".join("env[%s] = %s\n" % (k, v) for k, v in self.pool_env.items())
        fpm_conf = os.path.join(self.root, "php-fpm.conf")
        with open(fpm_conf, "w") as f:
            f.write(
                "[global]\n"
                "pid = %(root)s/php-fpm.pid\n"
                "error_log = %(log)s\n"
                "log_level = notice\n"
                "daemonize = no\n"
                "process_control_timeout = %(pct)ds\n"
                "[web]\n"
                "listen = 127.0.0.1:%(port)d\n"
                "listen.backlog = 512\n"
                "pm = static\n"
                "pm.max_children = %(workers)d\n"
                "catch_workers_output = yes\n"
                "clear_env = yes\n"
                "%(env)s"
                % {
                    "root": self.root,
                    "log": self.fpm_log,
                    "pct": self.process_control_timeout,
                    "port": self.fpm_port,
                    "workers": self.workers,
                    "env": env_lines,
                }
            )
        nginx_conf = os.path.join(self.root, "nginx.conf")
        temp = os.path.join(self.root, "nginx-temp")
        with open(nginx_conf, "w") as f:
            f.write(
                """%(user)s
worker_processes 1;
daemon off;
master_process on;
pid %(root)s/nginx.pid;
error_log %(log)s warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path %(temp)s/body;
  fastcgi_temp_path %(temp)s/fastcgi;
  proxy_temp_path %(temp)s/proxy;
  uwsgi_temp_path %(temp)s/uwsgi;
  scgi_temp_path %(temp)s/scgi;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:%(http)d;
    server_name _;
    root %(docroot)s;
    location ~ \\.php$ {
      fastcgi_pass 127.0.0.1:%(fpm)d;
      fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
      fastcgi_param SCRIPT_NAME $fastcgi_script_name;
      fastcgi_param DOCUMENT_ROOT $document_root;
      fastcgi_param REQUEST_URI $request_uri;
      fastcgi_param QUERY_STRING $query_string;
      fastcgi_param REQUEST_METHOD $request_method;
      fastcgi_param REQUEST_SCHEME $scheme;
      fastcgi_param CONTENT_TYPE $content_type;
      fastcgi_param CONTENT_LENGTH $content_length;
      fastcgi_param SERVER_PROTOCOL $server_protocol;
      fastcgi_param SERVER_NAME $server_name;
      fastcgi_param SERVER_PORT $server_port;
      fastcgi_param REMOTE_ADDR $remote_addr;
      fastcgi_param GATEWAY_INTERFACE CGI/1.1;
    }
  }
}
"""
                % {
                    "user": self._nginx_user(),
                    "root": self.root,
                    "log": self.nginx_log,
                    "temp": temp,
                    "fpm": self.fpm_port,
                    "http": self.http_port,
                    "docroot": self.docroot,
                }
            )
        return fpm_conf, nginx_conf

    # ---- life cycle ---------------------------------------------------------------------

    def start(self):
        fpm_conf, nginx_conf = self._write_configs()
        settings = {"error_log": self.php_error_log, "log_errors": "1", "display_errors": "1", "html_errors": "0"}
        settings.update(self.php_settings)
        command = [PHP_FPM, "-n", "-y", fpm_conf, "-p", self.root]
        if os.geteuid() == 0:
            command.append("-R")
        for key, value in settings.items():
            command += ["-d", "%s=%s" % (key, value)]
        out = open(os.path.join(self.logs, "php-fpm.out"), "w")
        self.fpm = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        wait_for_port(self.fpm_port, self.fpm)
        out = open(os.path.join(self.logs, "nginx.out"), "w")
        self.nginx = subprocess.Popen(
            [NGINX, "-p", self.root, "-e", self.nginx_log, "-c", nginx_conf],
            stdin=subprocess.DEVNULL,
            stdout=out,
            stderr=subprocess.STDOUT,
        )
        wait_for_port(self.http_port, self.nginx)
        return self

    def reload_fpm(self):
        """A graceful reload: the master lets running requests finish (within
        process_control_timeout), then starts again from its own program, module start
        included, and forks new workers."""
        os.kill(self.fpm.pid, signal.SIGUSR2)

    def stop(self):
        for process, sig in ((self.nginx, signal.SIGQUIT), (self.fpm, signal.SIGQUIT)):
            if process is None or process.poll() is not None:
                continue
            process.send_signal(sig)
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.nginx = self.fpm = None

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.stop()
            raise

    def __exit__(self, *exc):
        self.stop()
        return False

    # ---- helpers ------------------------------------------------------------------------

    def put(self, name, text):
        path = os.path.join(self.docroot, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def get(self, path, headers=None, timeout=10):
        """(status, body) of one request through nginx."""
        connection = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=timeout)
        try:
            connection.request("GET", path, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.read().decode("utf-8", "replace")
        finally:
            connection.close()

    def read(self, path):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def worker_crashes(self):
        """Lines of php-fpm's log that report a worker ended by a signal or a failure."""
        return [
            line
            for line in self.read(self.fpm_log).splitlines()
            if "exited on signal" in line or ("exited with code" in line and "code 0" not in line)
        ]


def _group_exists(name):
    import grp

    try:
        grp.getgrnam(name)
        return True
    except KeyError:
        return False
