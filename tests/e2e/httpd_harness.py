"""Starts Debian's Apache httpd with mod_isapi_host on a free loopback port.

httpd runs as root with -DFOREGROUND as a child of the test, from a
configuration generated in a temporary folder; its children run as
www-data, so the libraries are copied there for them to read. The same
request methods as host_harness.Host: tests run unchanged against either.

The module's path comes from the environment CTest sets (MOD_ISAPI_HOST);
APACHE2 names the httpd binary (default /usr/sbin/apache2).
"""
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from host_harness import Host, end_process

MOD_ISAPI_HOST = os.environ.get("MOD_ISAPI_HOST", "")
APACHE2 = os.environ.get("APACHE2", "/usr/sbin/apache2")
MODULES = "/usr/lib/apache2/modules"


def httpd_available():
    return bool(MOD_ISAPI_HOST and os.path.exists(MOD_ISAPI_HOST) and os.path.exists(APACHE2)
                and os.geteuid() == 0)


def _stop_with_parent():
    """In the child before exec: SIGTERM when the thread that started httpd
    ends (the test's main thread), so that a killed test leaves no httpd behind."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The settings both threaded MPMs take.
_THREADED_MPM = """StartServers 1
ServerLimit {processes}
ThreadLimit {threads}
ThreadsPerChild {threads}
MaxRequestWorkers {workers}
MinSpareThreads 1
MaxSpareThreads {threads}
"""

MPM = {
    # One child process by default: the extension's pool of 32 is per
    # process, so the 33rd request held at once must reach the same copy of
    # the library. A second process slot lets a graceful restart start the
    # new child while the old one finishes its requests.
    "event": "LoadModule mpm_event_module {modules}/mod_mpm_event.so\n" + _THREADED_MPM,
    "worker": "LoadModule mpm_worker_module {modules}/mod_mpm_worker.so\n" + _THREADED_MPM,
    "prefork": """LoadModule mpm_prefork_module {modules}/mod_mpm_prefork.so
StartServers 2
MinSpareServers 1
MaxSpareServers 4
MaxRequestWorkers 8
""",
}

CONFIG = """ServerRoot {folder}
PidFile {folder}/httpd.pid
DefaultRuntimeDir {folder}
Mutex file:{folder} default
Listen 127.0.0.1:{port}
ServerName localhost
User www-data
Group www-data
ErrorLog {folder}/error.log
LogLevel {log_level}
LoadModule authn_core_module {modules}/mod_authn_core.so
LoadModule authz_core_module {modules}/mod_authz_core.so
LogFormat "%h %l %u %t \\"%r\\" %>s %b" common
CustomLog {folder}/access.log common
DocumentRoot {folder}/htdocs
ServerTokens Prod
Timeout {timeout}
KeepAlive On
MaxKeepAliveRequests 0
KeepAliveTimeout 5
GracefulShutdownTimeout 10
{mpm}
LoadModule isapi_host_module {module}
{extensions}
{extra}
"""


class ApacheHost(Host):
    """httpd serving extensions; extensions maps URL prefixes to library paths."""

    kind = "httpd"

    def __init__(self, extensions, mpm="event", threads=64, processes=1, extra="", timeout=10, env=None,
                 settings="", log_level="warn", library_mode=None):
        self.processes = processes
        self.mount = next(iter(extensions))
        self.folder = tempfile.mkdtemp(prefix="httpd-e2e-")
        os.chmod(self.folder, 0o755)
        os.mkdir(os.path.join(self.folder, "htdocs"))
        lines = []
        for prefix, library in extensions.items():
            copy = os.path.join(self.folder, os.path.basename(library))
            if not os.path.exists(copy):
                shutil.copy(library, copy)
                if library_mode is not None:
                    os.chmod(copy, library_mode)
                # The extension's port configuration file travels with it.
                ini = os.path.splitext(library)[0] + "_WSDLADMIN.INI"
                if os.path.exists(ini):
                    shutil.copy(ini, self.folder)
            lines.append(f"IsapiExtension {prefix} {copy} {settings}".rstrip())
        self.extension_lines = lines
        self.config_path = os.path.join(self.folder, "httpd.conf")
        self.host = "127.0.0.1"
        self.stdout_lines = []
        self.stderr_lines = []
        self.env = dict(os.environ)
        self.env.update(env or {})
        last_error = ""
        for _ in range(5):  # the free port may be taken between choosing and binding
            self.port = free_port()
            self.write_config(mpm, threads, extra, timeout, log_level)
            self.proc = subprocess.Popen([APACHE2, "-f", self.config_path, "-DFOREGROUND"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=self.env,
                                         # prefork signals its whole process group when it stops.
                                         start_new_session=True, preexec_fn=_stop_with_parent)
            if self._wait_listening(10):
                return
            last_error = self.error_log() + self._stop_process()
        shutil.rmtree(self.folder, ignore_errors=True)
        raise RuntimeError("httpd did not start: " + last_error)

    def write_config(self, mpm, threads, extra, timeout, log_level):
        text = CONFIG.format(folder=self.folder, port=self.port, modules=MODULES, module=MOD_ISAPI_HOST,
                             mpm=MPM[mpm].format(modules=MODULES, threads=threads, processes=self.processes,
                                                 workers=threads * self.processes),
                             extensions="\n".join(self.extension_lines), extra=extra, timeout=timeout,
                             log_level=log_level)
        with open(self.config_path, "w") as f:
            f.write(text)

    def _wait_listening(self, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                socket.create_connection((self.host, self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def _stop_process(self, sig=signal.SIGTERM, timeout=20):
        end_process(self.proc, sig, timeout)
        err = self.proc.stderr.read().decode("utf-8", "replace")
        self.proc.stderr.close()
        return err

    def stop(self, sig=signal.SIGTERM, timeout=20):
        self.stderr_lines = (self.error_log() + self._stop_process(sig, timeout)).splitlines(True)
        rc = self.proc.returncode
        shutil.rmtree(self.folder, ignore_errors=True)
        return rc

    def error_log(self):
        try:
            with open(os.path.join(self.folder, "error.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def host_said(self):
        return self.error_log()

    def access_log(self, wait_for=0, timeout=3):
        deadline = time.time() + timeout
        while True:
            try:
                with open(os.path.join(self.folder, "access.log"), errors="replace") as f:
                    lines = f.readlines()
            except OSError:
                lines = []
            if len(lines) >= wait_for or time.time() > deadline:
                return lines
            time.sleep(0.05)

    def check_config(self):
        """apache2 -t on the configuration: (exit code, output)."""
        r = subprocess.run([APACHE2, "-t", "-f", self.config_path], capture_output=True, text=True,
                           timeout=20, env=self.env)
        return r.returncode, r.stdout + r.stderr

    def graceful(self):
        r = subprocess.run([APACHE2, "-f", self.config_path, "-k", "graceful"], capture_output=True, text=True,
                           timeout=20, env=self.env)
        return r.returncode, r.stdout + r.stderr


def check_config_text(text):
    """apache2 -t on a configuration text in a folder of its own: (exit code, output)."""
    folder = tempfile.mkdtemp(prefix="httpd-e2e-t-")
    try:
        path = os.path.join(folder, "httpd.conf")
        with open(path, "w") as f:
            f.write(text.replace("{folder}", folder))
        r = subprocess.run([APACHE2, "-t", "-f", path], capture_output=True, text=True, timeout=20)
        return r.returncode, r.stdout + r.stderr
    finally:
        shutil.rmtree(folder, ignore_errors=True)
