#!/usr/bin/env python3
"""Peak memory of the web service under request bodies, measured from outside.

Each scenario starts its own `vasquil serve --port 0` (fresh home folder), runs, and reads the
service's peak resident size (VmHWM in /proc/<pid>/status):

  bodies   40 clients at once, each posting a 60 MiB JSON body to /v1/tidy/plan
  export   one /v1/export of a million small rows (about 31 MB of JSON)
  held     5,000 idle connections, then the time /health takes to answer

Usage: bench/serve_memory.py [path/to/vasquil] [scenario ...]
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time


def start(binary):
    home = tempfile.mkdtemp(prefix="serve-bench-")
    env = dict(os.environ, HOME=home, CORVALEN_NO_OPEN_BROWSER="1")
    err = open(os.path.join(home, "stderr.txt"), "w+")
    proc = subprocess.Popen([binary, "serve", "--port", "0"], cwd=home, env=env, stderr=err)
    for _ in range(300):
        err.seek(0)
        m = re.search(r"http://127\.0\.0\.1:(\d+)/", err.read())
        if m:
            return proc, int(m.group(1)), home
        time.sleep(0.05)
    proc.kill()
    raise SystemExit("the service did not start")


def peak_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) // 1024
    except FileNotFoundError:
        return -1
    return -1


def post(port, path, body, timeout=300):
    """Status of one request, or a text saying why there was none."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    try:
        s.sendall(head)
        view = memoryview(body)
        for i in range(0, len(body), 1 << 20):
            s.sendall(view[i:i + (1 << 20)])
    except OSError:
        pass  # answered (and closed) before the whole body was sent
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError as e:
        if not data:
            return f"no answer ({e.__class__.__name__})"
    s.close()
    m = re.match(rb"HTTP/1\.1 (\d+)", data)
    return int(m.group(1)) if m else "no answer"


def bodies(binary):
    proc, port, home = start(binary)
    body = (b'{"folder":"/' + b"a" * (60 << 20) + b'"}')
    results = []
    lock = threading.Lock()

    def client():
        r = post(port, "/v1/tidy/plan", body)
        with lock:
            results.append(r)

    t0 = time.time()
    threads = [threading.Thread(target=client) for _ in range(40)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    alive = proc.poll() is None
    peak = peak_mib(proc.pid)
    counts = {}
    for r in results:
        counts[str(r)] = counts.get(str(r), 0) + 1
    print(f"bodies: 40 x 60 MiB JSON in {time.time() - t0:.1f} s: answers {counts}; "
          f"service {'running' if alive else 'ENDED'}; peak resident {peak} MiB")
    stop(proc, home)


def export(binary):
    proc, port, home = start(binary)
    rows = [{"file": f"doc{i}.pdf", "total": "1.00"} for i in range(1000000)]
    body = json.dumps(rows, separators=(",", ":")).encode()
    t0 = time.time()
    r = post(port, "/v1/export?format=xlsx", body)
    print(f"export: a million rows ({len(body) / 1e6:.0f} MB) answered {r} in {time.time() - t0:.1f} s; "
          f"service {'running' if proc.poll() is None else 'ENDED'}; peak resident {peak_mib(proc.pid)} MiB")
    stop(proc, home)


def held(binary):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8000), hard))
    proc, port, home = start(binary)
    conns = []
    for _ in range(5000):
        c = socket.socket()
        c.connect(("127.0.0.1", port))
        conns.append(c)
    t0 = time.time()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        s.sendall(f"GET /health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
        answer = s.recv(100)
        status = answer[:12].decode(errors="replace")
    except OSError as e:
        status = f"no answer ({e.__class__.__name__})"
    print(f"held: /health beside 5000 idle connections: {status!r} in {time.time() - t0:.2f} s; "
          f"service {'running' if proc.poll() is None else 'ENDED'}; peak resident {peak_mib(proc.pid)} MiB")
    for c in conns:
        c.close()
    stop(proc, home)


def stop(proc, home):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
    shutil.rmtree(home, ignore_errors=True)


def main():
    args = sys.argv[1:]
    binary = os.path.abspath(args.pop(0) if args and os.path.exists(args[0]) else "build/cmd/vasquil/vasquil")
    for name in args or ["bodies", "export", "held"]:
        {"bodies": bodies, "export": export, "held": held}[name](binary)


if __name__ == "__main__":
    main()
