"""Runs httpd with mod_isapi_host for a test in another language.

Usage: httpd_serve.py PREFIX LIBRARY. Says "listening on http://ADDRESS/PREFIX/"
on stderr once httpd answers, as isapi-host does, and stops httpd (and
then itself, with httpd's exit code) on SIGTERM or when stdin closes.
"""
import signal
import sys
import threading

from httpd_harness import ApacheHost


def main():
    prefix, library = sys.argv[1], sys.argv[2]
    host = ApacheHost({prefix: library})
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    print(f"listening on {host.base}/", file=sys.stderr, flush=True)
    done.wait()
    rc = host.stop()
    if rc != 0:
        sys.stderr.write("".join(host.stderr_lines))
    sys.exit(rc)


if __name__ == "__main__":
    main()
