#!/usr/bin/env python3
"""Where one server's time goes per request: system calls per request (by
call, counted with perf's syscall tracepoints over the measured run), CPU per
request in user and kernel space (from /proc, in a second run without
tracing, which slows the system calls), req/s and p99 (wrk).

  bench/profile.py --build build/release --server host --conns 1
  bench/profile.py --server nginx --conns 32 --close      # new connections
  bench/profile.py --server host --tls --conns 32         # HTTPS keep-alive

The host serves the null extension's 515-byte reply, nginx the same bytes
(bench/nginx.conf.in, or with --tls the same server block over TLS with a
self-signed P-256 certificate). Needs root for perf's tracepoints (without
it, --no-syscalls).
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
EV = ["read", "write", "readv", "writev", "recvfrom", "sendto", "recvmsg", "sendmsg", "ioctl", "epoll_wait",
      "epoll_pwait", "epoll_ctl", "accept", "accept4", "close", "setsockopt", "getsockopt", "getsockname",
      "getpeername", "futex", "poll", "shutdown", "fcntl", "mmap", "munmap", "madvise", "brk", "timerfd_settime"]


def children(pid):
    out = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            out += [int(p) for p in f.read().split()]
    return out


def cpu_ticks(pids):
    u = s = 0
    for p in pids:
        with open(f"/proc/{p}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        u, s = u + int(fields[11]), s + int(fields[12])
    return u, s


def wrk(args, url, seconds):
    threads = min(4, args.conns)
    extra = ["-H", "Connection: close"] if args.close else []
    argv = ["taskset", "-c", args.wrk_cores, "wrk", "-t", str(threads), "-c", str(args.conns), "-d", f"{seconds}s",
            "--timeout", "5s", "-s", os.path.join(BENCH, "wrk", "point.lua"), *extra, url]
    env = dict(os.environ, BENCH_METHOD="POST", BENCH_BODY=os.path.join(BENCH, "wrk", "echo_request.xml"),
               BENCH_SOAPACTION="urn:wsTarvelIntf-IwsTarvel#fncRetotnaValor")
    proc = subprocess.run(argv, env=env, capture_output=True, text=True)
    line = next((l for l in proc.stdout.splitlines() if l.startswith("BENCH ")), None)
    if line is None:
        raise RuntimeError(f"wrk failed ({proc.returncode}): {(proc.stdout + proc.stderr).strip()[-400:]}")
    return {k: float(v) for k, v in (item.split("=", 1) for item in line.split()[1:])}


def start(args, tmp):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    if args.tls:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", f"{tmp}/key.pem", "-out", f"{tmp}/cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1"],
                       check=True, capture_output=True)
    if args.server == "nginx":
        with open(os.path.join(BENCH, "nginx.conf.in")) as f:
            conf = f.read()
        with open(os.path.join(BENCH, "wrk", "echo_response.xml")) as f:
            body = f.read()
        listen = f"listen 127.0.0.1:{port}"
        tls = (f" ssl reuseport; ssl_certificate {tmp}/cert.pem; ssl_certificate_key {tmp}/key.pem;"
               " ssl_protocols TLSv1.2 TLSv1.3;") if args.tls else " reuseport;"
        conf = (conf.replace("@DIR@", tmp).replace("listen 127.0.0.1:@PORT@ reuseport;", listen + tls)
                .replace("@BODY@", body).replace("@WORKERS@", str(args.io_threads)))
        with open(f"{tmp}/nginx.conf", "w") as f:
            f.write(conf)
        argv = [shutil.which("nginx") or "/usr/sbin/nginx", "-c", f"{tmp}/nginx.conf", "-p", tmp]
    else:
        b = args.build
        listen = (["--listen-tls", f"127.0.0.1:{port}", "--tls-cert", f"{tmp}/cert.pem", "--tls-key", f"{tmp}/key.pem"]
                  if args.tls else ["--listen", f"127.0.0.1:{port}"])
        argv = [f"{b}/isapi-host", "--extension", f"{b}/bench/null_extension/null_extension.so", *listen,
                "--mount", "/prjTarvel", "--no-access-log", "--io-threads", str(args.io_threads)]
    proc = subprocess.Popen(["taskset", "-c", args.server_cores, *argv], stdout=open(f"{tmp}/server.log", "w"),
                            stderr=subprocess.STDOUT)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            break
        except OSError:
            time.sleep(0.05)
    else:
        proc.kill()
        with open(f"{tmp}/server.log") as f:
            raise RuntimeError(f"{args.server} does not listen: {f.read()[-400:]}")
    pids = children(proc.pid) if args.server == "nginx" else [proc.pid]
    url = f"{'https' if args.tls else 'http'}://127.0.0.1:{port}/prjTarvel/soap/IwsTarvel"
    return proc, pids, url


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--server", choices=["host", "nginx"], default="host")
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("--close", action="store_true", help="Connection: close: one request per connection")
    ap.add_argument("--conns", type=int, default=1)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--server-cores", default="0,1")
    ap.add_argument("--wrk-cores", default="2-5")
    ap.add_argument("--io-threads", type=int, default=2, help="the host's --io-threads, nginx's worker_processes")
    ap.add_argument("--no-syscalls", action="store_true")
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="bench-profile-")
    proc, pids, url = start(args, tmp)
    try:
        wrk(args, url, 1)  # warm-up
        t0 = cpu_ticks(pids)
        r = wrk(args, url, args.seconds)
        t1 = cpu_ticks(pids)
        tick = 1e6 / os.sysconf("SC_CLK_TCK")
        n = r["requests"]
        print(f"{args.server}{' tls' if args.tls else ''} conns={args.conns}{' close' if args.close else ''}: "
              f"{r['rps']:.0f} req/s, p50 {r['p50_us']:.0f} us, p99 {r['p99_us']:.0f} us, errors {r['errors']:.0f}; "
              f"CPU per request user {(t1[0] - t0[0]) * tick / n:.2f} us, kernel {(t1[1] - t0[1]) * tick / n:.2f} us")
        if not args.no_syscalls:
            events = ",".join(f"syscalls:sys_enter_{e}" for e in EV)
            perf = subprocess.Popen(["perf", "stat", "-x,", "-e", events, "-p", ",".join(map(str, pids)),
                                     "-o", f"{tmp}/stat.txt"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.3)
            r = wrk(args, url, args.seconds)
            perf.send_signal(2)
            perf.wait()
            n = r["requests"]
            counts = []
            for line in open(f"{tmp}/stat.txt"):
                p = line.strip().split(",")
                if len(p) > 2 and p[0].isdigit() and int(p[0]) > 0:
                    counts.append((p[2].replace("syscalls:sys_enter_", ""), int(p[0]) / n))
            total = sum(c for _, c in counts)
            print("  system calls per request: " + ", ".join(f"{k} {v:.2f}" for k, v in counts if v >= 0.005) +
                  f"; total {total:.2f} (traced run: {r['rps']:.0f} req/s)")
    finally:
        proc.send_signal(3 if args.server == "nginx" else 15)
        proc.wait(timeout=20)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
