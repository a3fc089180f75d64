#!/usr/bin/env python3
"""Steady SOAP load for an upgrade: CONNS clients, each making one
fncRetotnaValor call after another on a kept-alive connection for SECONDS.
A call counts as done only when it comes back 200 with the value sent; any
other end (a refused or reset connection, a short reply, another status)
counts as failed, and that client reconnects after 20 ms, as a client that
retries later would. Prints one JSON line: calls, failed, and the failures
by kind. Standard library only.

Usage: steady_load.py HOST PORT SECONDS [CONNS]
"""
import http.client
import json
import sys
import threading
import time

ENVELOPE = ('<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>'
            '<fncRetotnaValor><pDoubleValue>{}</pDoubleValue></fncRetotnaValor></soap:Body></soap:Envelope>')
HEADERS = {"Content-Type": "text/xml", "SOAPAction": '"urn:wsTarvelIntf-IwsTarvel#fncRetotnaValor"'}


def client(host, port, deadline, n, tally, lock):
    conn = None
    count = 0
    while time.monotonic() < deadline:
        # A value of its own for each call ("n.5" comes back as written).
        count += 1
        value = f"{n * 1000000 + count}.5"
        kind = None
        try:
            if conn is None:
                conn = http.client.HTTPConnection(host, port, timeout=10)
            conn.request("POST", "/prjTarvel/soap/IwsTarvel", ENVELOPE.format(value), HEADERS)
            r = conn.getresponse()
            body = r.read()
            if r.status != 200:
                kind = f"status {r.status}"
            elif f'<return xsi:type="xsd:double">{value}</return>'.encode() not in body:
                kind = "wrong reply"
            if r.getheader("Connection", "").lower() == "close":
                conn.close()
                conn = None
        except (OSError, http.client.HTTPException) as e:
            kind = type(e).__name__
            if conn is not None:
                conn.close()
            conn = None
        with lock:
            tally["calls"] += 1
            if kind:
                tally["failed"] += 1
                tally["kinds"][kind] = tally["kinds"].get(kind, 0) + 1
        if kind:
            time.sleep(0.02)


def main():
    host, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    conns = int(sys.argv[4]) if len(sys.argv) > 4 else 16
    tally = {"calls": 0, "failed": 0, "kinds": {}}
    lock = threading.Lock()
    deadline = time.monotonic() + seconds
    threads = [threading.Thread(target=client, args=(host, port, deadline, n, tally, lock)) for n in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps(tally))


if __name__ == "__main__":
    main()
