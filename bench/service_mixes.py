"""Runs the editor service (`pelliwarp open`, under a 4 GiB address-space limit, with a stand-in scene
builder) against mixes of careless or hostile clients and reports, for each, the service's peak memory,
whether it lived, and what the clients saw. The whole service must stay well under 2 GB whatever the mix,
answer the clients that behave, and end within seconds of SIGTERM.

    /usr/bin/python3 bench/service_mixes.py PELLIWARP WORK_DIR [MIX_PART...]

MIX_PART keeps the mixes whose name contains one of them.
"""

import base64
import json
import os
import random
import resource
import signal
import socket
import struct
import subprocess
import sys
import time
import zlib
from pathlib import Path

ADDRESS_SPACE = 4 << 30
TOKEN = "bench-token"


def png_noise(width, height, seed=7):
    """An RGB PNG of random pixels: it cannot be compressed."""
    rnd = random.Random(seed)
    row_bytes = width * 3
    raw = b"".join(b"\0" + rnd.randbytes(row_bytes) for _ in range(height))
    chunk = lambda kind, data: struct.pack(">I", len(data)) + kind + data + struct.pack(
        ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 0)) +
            chunk(b"IEND", b""))


def image_scene(width, height, frames=20):
    return {"scenes": [{"name": "s", "width": width, "height": height, "background": "white", "frames": frames,
                        "nodes": [{"kind": "image", "file": "noise.png", "x": 0, "y": 0, "w": width, "h": height}],
                        "children": [0]}]}


def rect_scene(count, frames=20):
    return {"scenes": [{"name": "s", "width": 400, "height": 300, "background": "white", "frames": frames,
                        "nodes": [{"kind": "rect", "x": i % 400, "y": 1, "w": 3, "h": 4, "fill": "red"}
                                  for i in range(count)], "children": list(range(count))}]}


class Service:
    def __init__(self, binary, work, name, config="fps = 24\n"):
        self.project = work / name
        self.project.mkdir(parents=True, exist_ok=True)
        (self.project / "scenes").mkdir(exist_ok=True)
        (self.project / "pelliwarp.toml").write_text(config)
        self.bin = work / "bin"
        self.dist = work / "dist"
        self.port = free_port()
        env = dict(os.environ, PATH=f"{self.bin}:{os.environ['PATH']}", PELLIWARP_WEB_DIST=str(self.dist),
                   PELLIWARP_LOG="error")
        limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))
        self.log = open(work / f"{name}.log", "wb")
        self.process = subprocess.Popen([binary, "open", str(self.project), "--port", str(self.port),
                                         "--token", TOKEN], env=env, stdout=self.log, stderr=self.log,
                                        preexec_fn=limit)
        deadline = time.time() + 30
        while time.time() < deadline and self.process.poll() is None and not accepts(self.port):
            time.sleep(0.05)

    def peak_mib(self):
        try:
            for line in Path(f"/proc/{self.process.pid}/status").read_text().splitlines():
                if line.startswith("VmHWM:"):
                    self.last_peak = int(line.split()[1]) / 1024
        except OSError:
            pass
        return getattr(self, "last_peak", 0)

    def alive(self):
        return self.process.poll() is None

    def outcome(self):
        code = self.process.poll()
        if code is None:
            return "lived"
        return f"died ({signal.Signals(-code).name})" if code < 0 else f"exited {code}"

    def stop(self):
        """SIGTERM; the seconds until the program ended."""
        started = time.time()
        if self.alive():
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                return None
        return time.time() - started


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def connect(port, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    return s


def send_request(port, target, rcvbuf=4096, method="GET", body=b"", content_type=None):
    """A request whose answer nobody reads."""
    s = connect(port, rcvbuf)
    head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(body)}\r\n"
    if content_type:
        head += f"Content-Type: {content_type}\r\n"
    s.sendall(head.encode() + b"\r\n" + body)
    return s


def request(port, target, timeout=120, method="GET", body=b"", content_type=None):
    """The status, the body's size and the seconds a request took (status 0: no answer)."""
    started = time.time()
    try:
        s = send_request(port, target, None, method, body, content_type)
        s.settimeout(timeout)
        data = b""
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
            head, _, rest = data.partition(b"\r\n\r\n")
            if _ and b"content-length:" in head.lower():
                length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
                if len(rest) >= length:
                    break
        s.close()
        status = int(data.split(b" ")[1]) if data else 0
        return status, len(data.partition(b"\r\n\r\n")[2]), time.time() - started
    except OSError:
        return 0, 0, time.time() - started


def ws_open(port):
    s = connect(port)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /ws?token={TOKEN} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = s.recv(4096)
        if not chunk:
            break
        answer += chunk
    return s


def ws_frame(payload, opcode=1, fin=True):
    """A client's frame: masked, as the protocol asks."""
    mask = os.urandom(4)
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    key = (mask * (n // 4 + 1))[:n]
    data = (int.from_bytes(payload, "little") ^ int.from_bytes(key, "little")).to_bytes(n, "little")
    return head + mask + data


def ws_send(s, text):
    s.sendall(ws_frame(text.encode()))


def ws_messages(s, limit=300):
    """The messages a WebSocket reads within `limit` seconds (until its end), each whole."""
    s.settimeout(limit)
    data = bytearray()
    deadline = time.time() + limit
    while time.time() < deadline:
        try:
            chunk = s.recv(1 << 20)
        except OSError:
            return
        if not chunk:
            return
        data += chunk
        while len(data) >= 2:
            n, at = data[1] & 0x7F, 2
            if n == 126:
                n, at = struct.unpack(">H", data[2:4])[0], 4
            elif n == 127:
                n, at = struct.unpack(">Q", data[2:10])[0], 10
            if len(data) < at + n:
                break
            message = bytes(data[at:at + n])
            del data[:at + n]
            yield message


def wait_done(s, limit=300):
    """Reads a WebSocket until a "done" message (or the end); the messages seen, in short."""
    seen = []
    for message in ws_messages(s, limit):
        kind = message[:40].decode("utf-8", "replace")
        seen.append(kind if len(message) < 200 else kind + f"… ({len(message)} bytes)")
        if b'"type":"done"' in message[:40]:
            return seen
    return seen


def fake_builder(work):
    (work / "bin").mkdir(exist_ok=True)
    (work / "bin/python3").write_text('#!/bin/sh\n[ "$1" = -c ] && exit 1\nshift 2\n[ "$1" = --prologue ] && '
                                      'shift 2\nout=$2\n. "./$1"\n')
    (work / "bin/python3").chmod(0o755)
    (work / "bin/ffmpeg").write_text('#!/bin/sh\n[ "$1" = "-version" ] && exit 0\nexec sleep 60\n')
    (work / "bin/ffmpeg").chmod(0o755)
    (work / "dist").mkdir(exist_ok=True)
    (work / "dist/index.html").write_text("<html></html>")
    (work / "dist/big.js").write_bytes(b"j" * (16 << 20))


def build(service, document):
    (service.project / "doc.json").write_text(json.dumps(document))
    (service.project / "scenes/doc.sh").write_text('cat doc.json > "$out"\n')
    ws = ws_open(service.port)
    ws_send(ws, json.dumps({"type": "run", "path": "scenes/doc.sh"}))
    seen = wait_done(ws)
    ws.close()
    return seen


def watch(service, seconds):
    """Samples the peak while clients do their worst."""
    deadline = time.time() + seconds
    while time.time() < deadline and service.alive():
        service.peak_mib()
        time.sleep(0.1)


def mix_ws_partial(service):
    fragments = [ws_frame(b"x" * (15 << 20), opcode=1 if i == 0 else 0, fin=False) for i in range(4)]
    clients = []
    for _ in range(48):
        s = ws_open(service.port)
        try:
            for fragment in fragments:
                s.sendall(fragment)
        except OSError:
            pass
        clients.append(s)
        service.peak_mib()
        if not service.alive():
            break
    watch(service, 3)
    return f"{len(clients)} clients sent 60 MiB each; /ls {request(service.port, f'/ls?token={TOKEN}')[0]}"


def frames_mix(width, height):
    def run(service):
        (service.project / "noise.png").write_bytes(png_noise(width, height))
        seen = build(service, image_scene(width, height))
        status, size, seconds = request(service.port, f"/frames?from=0&to=17&token={TOKEN}", timeout=600)
        watch(service, 1)
        return f"build {seen[-1] if seen else 'none'}; /frames {status}, {size >> 20} MiB in {seconds:.1f} s"
    return run


def mix_static(service):
    clients = [send_request(service.port, "/big.js") for _ in range(128)]
    watch(service, 5)
    status = request(service.port, f"/ls?token={TOKEN}")[0]
    for c in clients:
        c.close()
    return f"128 unread 16 MiB static files; /ls {status}"


def mix_trees(service):
    build(service, rect_scene(20000))
    clients = [send_request(service.port, f"/trees?from=0&to=4294967295&token={TOKEN}") for _ in range(48)]
    clients += [send_request(service.port, f"/frame/0?scale=20&token={TOKEN}") for _ in range(16)]
    watch(service, 30)
    status = request(service.port, f"/ls?token={TOKEN}")[0]
    return f"48 unread /trees and 16 unread /frame; /ls {status}"


def document_mix(make, label):
    def run(service):
        path = service.project / "doc.json"
        with open(path, "w") as out:
            make(out)
        size = path.stat().st_size >> 20
        (service.project / "scenes/doc.sh").write_text('cat doc.json > "$out"\n')
        ws = ws_open(service.port)
        ws_send(ws, json.dumps({"type": "run", "path": "scenes/doc.sh"}))
        started = time.time()
        seen = []
        while service.alive() and time.time() - started < 300 and not (seen and "done" in seen[-1]):
            seen += wait_done(ws, 2)
            service.peak_mib()
        return f"{label} ({size} MiB): {' / '.join(seen[-2:]) or 'nothing'} after {time.time() - started:.0f} s"
    return run


def repeated_document(head, item, count, tail):
    """A document written piece by piece: `head`, `count` times `item` separated by commas, `tail`."""
    def write(out):
        out.write(head)
        piece = ",".join([item] * 100000)
        for i in range(count // 100000):
            out.write(("," if i else "") + piece)
        out.write(tail)
    return write


notes_document = repeated_document('{"scenes": [{"name": "n", "width": 40, "height": 30, "background": "white", '
                                   '"frames": 100, "notes": [', '[1,0,""]', 23_000_000, "]}]}")
rects_document = repeated_document('{"scenes": [{"name": "r", "width": 40, "height": 30, "background": "white", '
                                   '"frames": 2, "nodes": [', '{"kind":"rect","x":1,"y":2,"w":3,"h":4}', 6_500_000,
                                   '], "children": [0]}]}')


def mix_hang(service):
    (service.project / "scenes/flood.sh").write_text("exec yes flood\n")
    sockets = []
    for _ in range(4):
        s = ws_open(service.port)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        ws_send(s, json.dumps({"type": "run", "path": "scenes/flood.sh"}))
        sockets.append(s)
    time.sleep(2)
    for s in sockets:
        ws_send(s, json.dumps({"type": "run", "path": "scenes/flood.sh"}))
    time.sleep(1)
    sockets[0].close()
    for _ in range(200):
        ws_send(sockets[1], json.dumps({"type": "run", "path": "scenes/flood.sh"}))
    sockets[1].close()
    watch(service, 2)
    seconds = service.stop()
    return "SIGTERM: " + ("still running after 60 s" if seconds is None else f"ended in {seconds:.2f} s")


def mix_connections(service):
    idle = [connect(service.port) for _ in range(256)]
    half = [send_request(service.port, f"/ls?token={TOKEN}")]
    time.sleep(0.5)
    status, _, seconds = request(service.port, f"/ls?token={TOKEN}", timeout=60)
    for s in idle + half:
        s.close()
    return f"256 idle connections; a request with the token: {status} in {seconds:.2f} s"


def mix_exports(service):
    (service.project / "scenes/sleep.sh").write_text("exec sleep 60\n")
    (service.project / "talk.pwsq").write_text('{"scene_files": ["scenes/sleep.sh"]}')
    body = json.dumps({"seq_path": "talk.pwsq", "filename": "t.mp4", "fps": 1}).encode()
    for _ in range(128):
        send_request(service.port, f"/export-seq-video?token={TOKEN}", None, "POST", body,
                     "application/json").close()
    status, _, seconds = request(service.port, f"/ls?token={TOKEN}", timeout=60)
    time.sleep(1)
    children = subprocess.run(["pgrep", "-c", "-P", str(service.process.pid)], capture_output=True,
                              text=True).stdout.strip()
    return f"128 abandoned exports; /ls {status} in {seconds:.2f} s; children left: {children or 0}"


MIXES = [
    ("48 WebSocket messages of 60 MiB never finished", mix_ws_partial),
    ("/frames 0-17 of 3840x2160 noise", frames_mix(3840, 2160)),
    ("/frames 0-17 of 7680x4320 noise", frames_mix(7680, 4320)),
    ("128 unread 16 MiB static files", mix_static),
    ("48 unread /trees to 4294967295, 16 unread /frame", mix_trees),
    ("a 200 MiB document of 23 million notes", document_mix(notes_document, "notes")),
    ("a 250 MiB document of rectangles", document_mix(rects_document, "rects")),
    ("builds that flood clients that read nothing, then SIGTERM", mix_hang),
    ("256 idle connections", mix_connections),
    ("128 abandoned sequence video exports", mix_exports),
]


def main():
    binary, work = sys.argv[1], Path(sys.argv[2])
    wanted = sys.argv[3:]
    work.mkdir(parents=True, exist_ok=True)
    fake_builder(work)
    print(f"{'mix':58} {'peak MiB':>9}  outcome")
    for index, (name, run) in enumerate(MIXES):
        if wanted and not any(part in name for part in wanted):
            continue
        service = Service(binary, work, f"mix{index}")
        try:
            what = run(service)
        except OSError as error:
            what = f"client error: {error}"
        peak = service.peak_mib()
        outcome = service.outcome()
        service.stop()
        print(f"{name:58} {peak:9.0f}  {outcome}; {what}", flush=True)


if __name__ == "__main__":
    main()
