#!/usr/bin/env python3
"""What an idle kept-alive connection costs the host, and whether the memory
goes back once such connections close: opens N connections (default 10 000),
each sends one SOAP echo request and reads the reply, then stays open; the
host's RSS is read before, with all of them idle, and 8 s after they closed.

  bench/idle_connections.py --build build/release [--count 10000] [--tls]

Needs a descriptor limit above the count (ulimit -n) for this process and the
host it starts.
"""
import argparse
import os
import random
import shutil
import socket
import ssl
import subprocess
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("--server-cores", default="0,1")
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="bench-idle-")
    port = random.randint(20000, 60000)
    listen = ["--listen", f"127.0.0.1:{port}"]
    if args.tls:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", f"{tmp}/key.pem", "-out", f"{tmp}/cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1"],
                       check=True, capture_output=True)
        listen = ["--listen-tls", f"127.0.0.1:{port}", "--tls-cert", f"{tmp}/cert.pem", "--tls-key", f"{tmp}/key.pem"]
    b = args.build
    host = subprocess.Popen(["taskset", "-c", args.server_cores, f"{b}/isapi-host", "--extension",
                             f"{b}/bench/null_extension/null_extension.so", *listen, "--mount", "/prjTarvel",
                             "--no-access-log", "--io-threads", "2", "--max-connections", str(args.count + 100),
                             "--idle-timeout", "600"],
                            stdout=open(f"{tmp}/host.log", "w"), stderr=subprocess.STDOUT)

    def rss():
        with open(f"/proc/{host.pid}/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmRSS"))

    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with open(os.path.join(BENCH, "wrk", "echo_request.xml"), "rb") as f:
        body = f.read()
    msg = (b"POST /prjTarvel/soap/IwsTarvel HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"
           b"SOAPAction: \"urn:wsTarvelIntf-IwsTarvel#fncRetotnaValor\"\r\n"
           b"Content-Length: %d\r\n\r\n" % len(body)) + body
    with open(os.path.join(BENCH, "wrk", "echo_response.xml"), "rb") as f:
        reply_end = f.read().rstrip()[-20:]

    def one():
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        if args.tls:
            s = ctx.wrap_socket(s)
        s.sendall(msg)
        got = b""
        while reply_end not in got:
            d = s.recv(4096)
            if not d:
                raise RuntimeError("the host closed a connection")
            got += d
        return s

    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                break
            except OSError:
                time.sleep(0.05)
        one().close()  # what one connection makes once
        time.sleep(0.5)
        before = rss()
        socks = [one() for _ in range(args.count)]
        time.sleep(1)
        idle = rss()
        for s in socks:
            s.close()
        time.sleep(8)
        after = rss()
        print(f"{'TLS' if args.tls else 'plain'}: RSS {before} KiB before, {idle} KiB with {args.count} idle "
              f"connections ({(idle - before) * 1024 / args.count:.0f} bytes each), {after} KiB 8 s after they "
              f"closed ({after - before:+d} KiB)")
    finally:
        host.terminate()
        host.wait(timeout=20)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
