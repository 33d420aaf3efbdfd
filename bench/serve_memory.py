#!/usr/bin/env python3
"""Peak memory of the web service under request bodies, measured from outside.

Each scenario starts its own `vasquil serve --port 0` (fresh home folder), runs, and reads the
service's peak resident size (VmHWM in /proc/<pid>/status):

  bodies   40 clients at once, each posting a 60 MiB JSON body to /v1/tidy/plan
  export   one /v1/export of a million small rows (about 31 MB of JSON)
  held     5,000 idle connections, then the time /health takes to answer
  uploads  40 clients at once, each uploading a 60 MiB text file to /v1/parse with
           include_raw=true (as the screen sends it), coming back after each 503's Retry-After
  chunked  one chunked body whose chunk-size line never ends (up to 512 MiB sent)
  screen   a 5 MB text uploaded as the screen does (offering gzip, deflate, br and zstd) against
           `vasquil parse -raw` of the same file (the time from a drop to its parse)
  rate     /v1/parse of a small text by path, 4 clients for 5 s: requests a second, against
           `vasquil parse` run as a process per file
  trickle  two 100 MiB uploads coming in at 20 KB/s, and beside them a small parse by path: the
           time it takes to be answered
  giveback 16 uploads of a 20 MB text to /v1/parse one after another, then the service's resident
           size against its peak (the memory the uploads used goes back once they are done)
  slowjson four JSON bodies declaring 32 MiB (two to /v1/tidy/plan, two to /v1/export) trickled
           at 20 KB/s, and beside them small parses by path and a 30-byte upload: their answers
           and the longest wait
  crowd    under a 1.2 GB address limit, 250 JSON bodies of 1 MB trickled at 20 KB/s (each sent
           again when the service closes it), and beside them 40 /health requests and 10 small
           parses: how many are answered 200, the longest wait
  reconnect 600 slow uploads that reconnect as they are closed, and beside them 30 small parses:
           how many are answered 200, the longest wait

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


def status_mib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) // 1024
    except FileNotFoundError:
        return -1
    return -1


def peak_mib(pid):
    return status_mib(pid, "VmHWM")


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


def exchange(port, head, body, timeout=600):
    """The status line and headers of the answer, and its body, or (None, why)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(head)
        view = memoryview(body)
        for i in range(0, len(body), 1 << 20):
            s.sendall(view[i:i + (1 << 20)])
    except OSError:
        pass
    data = b""
    try:
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    except OSError as e:
        if not data:
            return None, f"no answer ({e.__class__.__name__})"
    s.close()
    head_end = data.find(b"\r\n\r\n")
    return data[:head_end].decode(errors="replace"), data[head_end + 4:]


def upload_request(port, name, content, accept=""):
    boundary = "benchBoundary7"
    pre = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"include_raw\"\r\n\r\ntrue\r\n"
           f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
           f"Content-Type: text/plain\r\n\r\n").encode()
    post_ = f"\r\n--{boundary}--\r\n".encode()
    length = len(pre) + len(content) + len(post_)
    head = (f"POST /v1/parse HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Content-Type: multipart/form-data; boundary={boundary}\r\nContent-Length: {length}\r\n"
            f"{accept}Connection: close\r\n\r\n").encode()
    return head, pre + content + post_


def text_of(size):
    """Text that does not repeat (so a compressor has work to do): random letters in words and lines."""
    alphabet = b"etaoinshrdlucmfwypvbgkjqxz" * 8 + b"          \n"
    table = bytes(alphabet[i % len(alphabet)] for i in range(256))
    return b"Invoice INV-7 total $12.50\n" + os.urandom(size).translate(table)[:size - 27]


def uploads(binary):
    proc, port, home = start(binary)
    content = text_of(60 << 20)
    results, tries = [], []
    lock = threading.Lock()

    def client(i):
        head, body = upload_request(port, f"big-{i}.txt", content)
        for attempt in range(200):
            status, answer = exchange(port, head, body)
            code = int(status.split()[1]) if status else status and 0
            if code == 503:
                m = re.search(r"(?im)^Retry-After: *(\d+)", status)
                time.sleep(int(m.group(1)) if m else 1)
                continue
            with lock:
                results.append(code if status else answer)
                tries.append(attempt + 1)
            return
        with lock:
            results.append("503 every time")

    t0 = time.time()
    threads = [threading.Thread(target=client, args=(i,)) for i in range(40)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    counts = {}
    for r in results:
        counts[str(r)] = counts.get(str(r), 0) + 1
    print(f"uploads: 40 x 60 MiB text with include_raw in {time.time() - t0:.1f} s: answers {counts} "
          f"(at most {max(tries) if tries else 0} tries); service "
          f"{'running' if proc.poll() is None else 'ENDED'}; peak resident {peak_mib(proc.pid)} MiB")
    stop(proc, home)


def giveback(binary):
    proc, port, home = start(binary)
    content = text_of(20 << 20)
    answers = {}
    for i in range(16):
        head, body = upload_request(port, f"big-{i}.txt", content)
        status, _ = exchange(port, head, body)
        key = status.split()[1] if status else "no answer"
        answers[key] = answers.get(key, 0) + 1
    print(f"giveback: 16 x 20 MB text uploaded one after another: answers {answers}; resident after them "
          f"{status_mib(proc.pid, 'VmRSS')} MiB, peak {peak_mib(proc.pid)} MiB")
    stop(proc, home)


def chunked(binary):
    proc, port, home = start(binary)
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall((f"POST /v1/tidy/plan HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
               f"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n").encode())
    block = b"1" * (1 << 20)
    sent = 0
    try:
        for _ in range(512):
            s.sendall(block)
            sent += len(block)
    except OSError:
        pass
    try:
        answer = s.recv(200).split(b"\r\n")[0].decode(errors="replace")
    except OSError as e:
        answer = f"no answer ({e.__class__.__name__})"
    print(f"chunked: a chunk-size line that never ends: {sent >> 20} MiB sent, answer {answer!r}; service "
          f"{'running' if proc.poll() is None else 'ENDED'}; peak resident {peak_mib(proc.pid)} MiB")
    stop(proc, home)


def screen(binary):
    proc, port, home = start(binary)
    content = text_of(5 << 20)
    path = os.path.join(home, "five.txt")
    with open(path, "wb") as f:
        f.write(content)
    t0 = time.time()
    subprocess.run([binary, "parse", "-raw", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   cwd=home, env=dict(os.environ, HOME=home))
    parse_s = time.time() - t0
    head, body = upload_request(port, "five.txt", content, "Accept-Encoding: gzip, deflate, br, zstd\r\n")
    t0 = time.time()
    status, answer = exchange(port, head, body)
    serve_s = time.time() - t0
    enc = re.search(r"(?im)^Content-Encoding: *(\S+)", status or "")
    print(f"screen: 5 MB text: `vasquil parse -raw` {parse_s:.2f} s, the screen's upload {serve_s:.2f} s "
          f"({(status or answer).splitlines()[0] if status else answer}, "
          f"{'compressed ' + enc.group(1) if enc else 'not compressed'}, {len(answer)} bytes)")
    stop(proc, home)


def rate(binary):
    proc, port, home = start(binary)
    path = os.path.join(home, "small.txt")
    with open(path, "w") as f:
        f.write("Invoice number: INV-7\nTotal: $12.00\n")
    body = json.dumps({"path": path}).encode()
    t0 = time.time()
    runs = 0
    while time.time() - t0 < 5:
        subprocess.run([binary, "parse", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=home,
                       env=dict(os.environ, HOME=home))
        runs += 1
    per_process = runs / (time.time() - t0)
    counts = {}
    lock = threading.Lock()
    until = time.time() + 5

    def client():
        while time.time() < until:
            status = post(port, "/v1/parse", body)
            with lock:
                counts[status] = counts.get(status, 0) + 1

    threads = [threading.Thread(target=client) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    ok = counts.get(200, 0)
    print(f"rate: /v1/parse {ok / 5:.0f} a second by 4 clients (answers {counts}); `vasquil parse` "
          f"{per_process:.1f} files a second ({ok / 5 / per_process:.0f}x); peak resident {peak_mib(proc.pid)} MiB")
    stop(proc, home)


def trickle(binary):
    proc, port, home = start(binary)
    boundary = "trickleBoundary"
    part = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"slow.txt\"\r\n\r\n"
            ).encode()
    head = (f"POST /v1/parse HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: multipart/form-data; "
            f"boundary={boundary}\r\nContent-Length: {100 << 20}\r\n\r\n").encode()
    stop_sending = threading.Event()

    def slow():
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        s.sendall(head + part)
        while not stop_sending.is_set():
            try:
                s.sendall(b"a" * 2000)
            except OSError:
                return
            time.sleep(0.1)
        s.close()

    threads = [threading.Thread(target=slow) for _ in range(2)]
    for t in threads:
        t.start()
    time.sleep(2)
    path = os.path.join(home, "small.txt")
    with open(path, "w") as f:
        f.write("Invoice number: INV-7\nTotal: $12.00\n")
    t0 = time.time()
    status = post(port, "/v1/parse", json.dumps({"path": path}).encode(), timeout=120)
    took = time.time() - t0
    stop_sending.set()
    for t in threads:
        t.join()
    print(f"trickle: beside two 100 MiB uploads at 20 KB/s a small parse answered {status} in {took:.2f} s")
    stop(proc, home)


def start_limited(binary, limit):
    """A service under an address-space limit (prlimit --as)."""
    home = tempfile.mkdtemp(prefix="serve-bench-")
    env = dict(os.environ, HOME=home, CORVALEN_NO_OPEN_BROWSER="1")
    err = open(os.path.join(home, "stderr.txt"), "w+")
    proc = subprocess.Popen(["prlimit", f"--as={limit}", binary, "serve", "--port", "0"], cwd=home, env=env,
                            stderr=err)
    for _ in range(300):
        err.seek(0)
        m = re.search(r"http://127\.0\.0\.1:(\d+)/", err.read())
        if m:
            return proc, int(m.group(1)), home
        time.sleep(0.05)
    proc.kill()
    raise SystemExit("the service did not start")


class Trickle:
    """Connections that each send `head` and then `step` bytes every 0.1 s, from one thread; with
    `reconnect`, one the service closes (or answers) is opened again."""

    def __init__(self, port, heads, step, reconnect=False):
        self.port, self.heads, self.step, self.reconnect = port, heads, step, reconnect
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def open(self, head):
        s = socket.socket()
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", self.port))
            s.sendall(head)
            s.setblocking(False)
        except OSError:
            s.close()
            return None
        return s

    def run(self):
        conns = [[head, self.open(head)] for head in self.heads]
        filler = b"a" * self.step
        while not self.stop.is_set():
            for c in conns:
                s = c[1]
                if s is not None:
                    try:
                        if s.recv(4096, socket.MSG_DONTWAIT) == b"":
                            raise OSError("closed")
                        raise OSError("answered")
                    except BlockingIOError:
                        pass
                    except OSError:
                        s.close()
                        s = c[1] = None
                if s is not None:
                    try:
                        s.send(filler)
                    except BlockingIOError:
                        pass
                    except OSError:
                        s.close()
                        s = c[1] = None
                if s is None and self.reconnect:
                    c[1] = self.open(c[0])
            time.sleep(0.1)
        for _, s in conns:
            if s is not None:
                s.close()

    def end(self):
        self.stop.set()
        self.thread.join()


def timed(fn, *args):
    t0 = time.time()
    r = fn(*args)
    return r, time.time() - t0


def health(port):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(f"GET /health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
        m = re.match(rb"HTTP/1\.1 (\d+)", s.recv(100))
        s.close()
        return int(m.group(1)) if m else "no answer"
    except OSError as e:
        return f"no answer ({e.__class__.__name__})"


def small_file(home):
    path = os.path.join(home, "small.txt")
    with open(path, "w") as f:
        f.write("Invoice number: INV-7\nTotal: $12.00\n")
    return json.dumps({"path": path}).encode()


def tally(results):
    counts = {}
    for r, _ in results:
        counts[str(r)] = counts.get(str(r), 0) + 1
    return counts, max(t for _, t in results)


def json_head(port, path, length):
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {length}\r\n\r\n").encode()


def slowjson(binary):
    proc, port, home = start(binary)
    heads = [json_head(port, path, 32 << 20) + b'{"folder":"' for path in ("/v1/tidy/plan", "/v1/tidy/plan")]
    heads += [json_head(port, "/v1/export?format=xlsx", 32 << 20) + b'[{"file":"' for _ in range(2)]
    crowd = Trickle(port, heads, 2000)
    time.sleep(3)
    body = small_file(home)
    parses = [timed(post, port, "/v1/parse", body, 60) for _ in range(10)]
    head, upload = upload_request(port, "tiny.txt", b"Invoice INV-7 total $12.50\n..")
    up = timed(exchange, port, head, upload, 60)
    up_status = int(up[0][0].split()[1]) if up[0][0] else up[0][1]
    crowd.end()
    counts, longest = tally(parses)
    print(f"slowjson: beside four 32 MiB JSON bodies at 20 KB/s, small parses {counts} (longest {longest:.2f} s), "
          f"a 30-byte upload {up_status} in {up[1]:.2f} s; service "
          f"{'running' if proc.poll() is None else 'ENDED'}; peak resident {peak_mib(proc.pid)} MiB")
    stop(proc, home)


def crowd(binary):
    proc, port, home = start_limited(binary, 1200000000)
    heads = [json_head(port, "/v1/export?format=xlsx", 1000000) + b'[{"file":"' for _ in range(250)]
    slow = Trickle(port, heads, 2000, reconnect=True)
    time.sleep(3)
    healths = [timed(health, port) for _ in range(40)]
    body = small_file(home)
    parses = [timed(post, port, "/v1/parse", body, 60) for _ in range(10)]
    slow.end()
    hc, hl = tally(healths)
    pc, pl = tally(parses)
    print(f"crowd: under 1.2 GB, beside 250 slow 1 MB JSON bodies: /health {hc} (longest {hl:.2f} s), "
          f"small parses {pc} (longest {pl:.2f} s); service {'running' if proc.poll() is None else 'ENDED'}; "
          f"peak resident {peak_mib(proc.pid)} MiB")
    stop(proc, home)


def reconnect(binary):
    proc, port, home = start(binary)
    boundary = "slowBoundary"
    heads = [(f"POST /v1/parse HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: multipart/form-data; "
              f"boundary={boundary}\r\nContent-Length: {50 << 20}\r\n\r\n--{boundary}\r\nContent-Disposition: "
              f"form-data; name=\"file\"; filename=\"slow-{i}.txt\"\r\n\r\n").encode() for i in range(600)]
    slow = Trickle(port, heads, 200, reconnect=True)
    time.sleep(3)
    body = small_file(home)
    parses = []
    for _ in range(30):
        parses.append(timed(post, port, "/v1/parse", body, 60))
        time.sleep(0.2)
    slow.end()
    counts, longest = tally(parses)
    print(f"reconnect: beside 600 reconnecting slow uploads, small parses {counts} (longest {longest:.2f} s); "
          f"service {'running' if proc.poll() is None else 'ENDED'}; peak resident {peak_mib(proc.pid)} MiB")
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
    scenarios = {"bodies": bodies, "export": export, "held": held, "uploads": uploads, "chunked": chunked,
                 "screen": screen, "rate": rate, "trickle": trickle, "giveback": giveback, "slowjson": slowjson,
                 "crowd": crowd, "reconnect": reconnect}
    for name in args or list(scenarios):
        scenarios[name](binary)


if __name__ == "__main__":
    main()
