#!/usr/bin/env python3
"""Local stand-in for the Loomwave service and web UI origin, for the workbench.

Serves on 127.0.0.1:
  /health                 200, so the editor's health probe finds the origin up
  /                       the workbench page (any query), its assets under /bench/workbench/
  /web/...                the page-side module and JUCE's JavaScript library (/web/juce/)
  /api/login, /api/credits, /api/status
                          the REST endpoints the plug-in calls, with one demo account and
                          one demo task that completes after a few polls
  /media/<name>.wav       short sine-tone WAV files made in memory
  /bench/config, /bench/task, /bench/faults
                          what the page needs to know and the fault switch
  /bench/report, /bench/done
                          check mode: the page's results, printed one line each
                          (with --faults, a line for each fault mode first)

Fault modes (POST /bench/faults {"mode": ...}) apply to /api/* and /media/* only:
  "429"   Too many requests, with a retry hint of 2 s
  "503"   Service unavailable, without an error text of its own
  "stall" the answer is held for 40 s, then the connection closes without one
  "cut"   the full length is announced, half of the body is sent, then the connection closes

Prints "origin http://127.0.0.1:PORT" once on start. Stops on SIGTERM or SIGINT.
"""

import argparse
import array
import functools
import io
import json
import math
import os
import re
import signal
import sys
import threading
import time
import uuid
import wave
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

ROOT = Path(__file__).resolve().parent.parent
WORKBENCH_DIR = ROOT / "bench" / "workbench"
WEB_DIR = ROOT / "web"

DEMO_USER = "demo"
DEMO_PASSWORD = "loomwave-demo"
DEMO_DISPLAY_NAME = "Demo User"
DEMO_CREDITS = 120
DEMO_TASK_ID = "workbench-task-0001"
PENDING_POLLS = 3
FAULT_MODES = ("none", "429", "503", "stall", "cut")
STALL_SECONDS = 40
MAX_REQUEST_BODY = 64 * 1024
MAX_DETAIL_CHARS = 200

TONE_SECONDS = 2.0
TONE_RATE = 44100
TONES = {  # media name -> frequency in Hz; the page offers "tone" first for downloads
    "tone": 880.0,
    "result": 440.0,
    "track-a": 330.0,
    "track-b": 495.0,
    "vocals": 660.0,
    "drums": 110.0,
}

COVER_SVG = (b'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">'
             b'<rect width="64" height="64" fill="#2b3a55"/>'
             b'<path d="M4 32 Q16 8 28 32 T52 32 T64 32" fill="none" stroke="#8fd3ff" stroke-width="4"/>'
             b'</svg>')

CONTENT_TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
                 ".css": "text/css; charset=utf-8"}

# The files the page may load, by URL path (JUCE's library is added at start);
# nothing else on disk is served.
STATIC_FILES = {
    "/bench/workbench/workbench.js": WORKBENCH_DIR / "workbench.js",
    "/bench/workbench/workbench.css": WORKBENCH_DIR / "workbench.css",
    "/web/loomwave-native.js": WEB_DIR / "loomwave-native.js",
}


@functools.lru_cache(maxsize=None)
def tone_wav(frequency):
    """A 16-bit stereo sine tone with short fades, as WAV file bytes."""
    frames = int(TONE_SECONDS * TONE_RATE)
    fade = TONE_RATE // 50
    samples = array.array("h")
    for i in range(frames):
        gain = min(1.0, i / fade, (frames - 1 - i) / fade)
        value = int(0.5 * 32767 * gain * math.sin(2 * math.pi * frequency * i / TONE_RATE))
        samples.extend((value, value))
    if sys.byteorder == "big":
        samples.byteswap()
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(TONE_RATE)
        w.writeframes(samples.tobytes())
    return out.getvalue()


def juce_temp_folder():
    """The folder the plug-in's framework uses as the temporary folder on Linux."""
    return os.environ.get("TMPDIR") or "/tmp"


class Bench:
    """Everything the stand-in remembers, behind one lock."""

    def __init__(self, origin, check_mode, report_file, fault_round=False):
        self.origin = origin
        self.check_mode = check_mode
        self.fault_round = fault_round
        self.report_file = report_file
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.sessions = set()
        self.sign_ins = 0
        self.fault_mode = "none"
        self.faults_served = 0
        self.status_requests = 0
        self.polls = 0
        self.last_poll_at = None
        self.plugin_version = ""
        self.result_downloads = 0
        self.reported = []  # (name, ok, line) in arrival order
        self.done = False

    def media_url(self, name):
        return f"{self.origin}/media/{name}.wav"

    def track(self, letter, title, tags):
        name = f"track-{letter}"
        return {
            "id": f"{DEMO_TASK_ID}-{letter}",
            "audioUrl": self.media_url(name),
            "streamUrl": self.media_url(name) + "?stream=1",
            "imageUrl": f"{self.origin}/media/cover.svg",
            "title": title,
            "tags": tags,
            "prompt": "a calm sine study for the workbench",
            "modelName": "workbench-tone",
            "duration": TONE_SECONDS,
        }

    def task_complete(self):
        return self.polls > PENDING_POLLS

    def task_answer(self):
        """The demo task's status answer as it stands now; called under the lock."""
        if not self.task_complete():
            return {"success": True, "taskId": DEMO_TASK_ID, "status": "pending",
                    "isComplete": False, "hasFailed": False}
        return {
            "success": True,
            "taskId": DEMO_TASK_ID,
            "status": "complete",
            "isComplete": True,
            "hasFailed": False,
            "audioUrl": self.media_url("result"),
            "tracks": [self.track("a", "Workbench Tone A", "sine, calm"),
                       self.track("b", "Workbench Tone B", "sine, bright")],
            "stems": {"vocalUrl": self.media_url("vocals"), "drumsUrl": self.media_url("drums")},
        }

    def task_view(self, project_id):
        """What /bench/task shows: the demo task as the stand-in sees it."""
        with self.lock:
            view = {
                "taskId": DEMO_TASK_ID,
                "state": "complete" if self.task_complete() else "pending",
                "polls": self.polls,
                "pollsUntilComplete": max(0, PENDING_POLLS + 1 - self.polls),
                "statusRequests": self.status_requests,
                "lastPollAt": self.last_poll_at,
                "pluginVersion": self.plugin_version,
                "signIns": self.sign_ins,
                "resultDownloads": self.result_downloads,
                "faultMode": self.fault_mode,
                "faultsServed": self.faults_served,
            }
            if self.task_complete():
                answer = self.task_answer()
                view.update(audioUrl=answer["audioUrl"], tracks=answer["tracks"], stems=answer["stems"])
        if re.fullmatch(r"[0-9A-Fa-f-]{1,64}", project_id or ""):
            path = Path(juce_temp_folder()) / f"velmo_gen_{project_id}.wav"
            view["resultFile"] = {"path": str(path), "exists": path.is_file(),
                                  "size": path.stat().st_size if path.is_file() else 0}
        return view

    def report(self, name, ok, detail):
        """Prints one check result; a name reported before (the page reloaded) is ignored."""
        with self.lock:
            if self.done or any(entry[0] == name for entry in self.reported):
                return
            line = f"{name}: {'ok' if ok else 'FAILED'} {detail}".rstrip()
            self.reported.append((name, ok, line))
            print(line, flush=True)

    def finish(self):
        with self.lock:
            if self.done:
                return
            self.done = True
            passed = sum(1 for entry in self.reported if entry[1])
            lines = [entry[2] for entry in self.reported]
            lines.append(f"{passed} passed, {len(self.reported) - passed} failed")
            print(lines[-1], flush=True)
        if self.report_file:
            Path(self.report_file).write_text("\n".join(lines) + "\n", encoding="utf-8")


def one_line(value, limit):
    return " ".join(str(value).split())[:limit]


class Handler(BaseHTTPRequestHandler):
    server_version = "LoomwaveStandIn/1"
    timeout = 30  # seconds a client may take to send its request

    @property
    def bench(self):
        return self.server.bench

    def log_message(self, format, *args):
        pass

    # -- answers -------------------------------------------------------------

    def send_body(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def send_json(self, status, value):
        self.send_body(status, json.dumps(value).encode(), "application/json")

    def send_fault(self, mode, status, body, content_type):
        """Answers with the active fault instead of the real answer."""
        with self.bench.lock:
            self.bench.faults_served += 1
        if mode == "429":
            self.send_json(429, {"success": False, "error": "Too many requests", "retryAfter": 2})
        elif mode == "503":
            self.send_json(503, {"success": False})
        elif mode == "stall":
            self.bench.stopping.wait(STALL_SECONDS)
            self.close_connection = True
        elif mode == "cut":
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True

    def answer_service(self, status, body, content_type="application/json"):
        """Sends an /api or /media answer, unless a fault mode replaces it."""
        with self.bench.lock:
            mode = self.bench.fault_mode
        if mode == "none":
            self.send_body(status, body, content_type)
        else:
            self.send_fault(mode, status, body, content_type)

    def answer_service_json(self, status, value):
        self.answer_service(status, json.dumps(value).encode())

    def read_json(self):
        """The request body parsed as a JSON object, or None."""
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            return None
        if not 0 < length <= MAX_REQUEST_BODY:
            return None
        try:
            value = json.loads(self.rfile.read(length))
        except (ValueError, OSError):
            return None
        return value if isinstance(value, dict) else None

    # -- routes --------------------------------------------------------------

    def do_GET(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        path = url.path
        if path == "/health":
            self.send_body(200, b"ok\n", "text/plain")
        elif path in ("/", "/index.html"):
            self.send_file(WORKBENCH_DIR / "index.html")
        elif path in self.server.static_files:
            self.send_file(self.server.static_files[path])
        elif path == "/bench/config":
            self.send_json(200, {"mode": "check" if self.bench.check_mode else "interactive",
                                 "faultRound": self.bench.fault_round,
                                 "account": DEMO_USER, "taskId": DEMO_TASK_ID,
                                 "media": [f"{name}.wav" for name in TONES]})
        elif path == "/bench/task":
            self.send_json(200, self.bench.task_view(query.get("projectId", [""])[0]))
        elif path == "/api/credits":
            self.api_credits()
        elif path == "/api/status":
            self.api_status(query)
        elif path.startswith("/api/"):
            self.answer_service_json(404, {"success": False, "error": "Unknown endpoint"})
        elif path.startswith("/media/"):
            self.media(path[len("/media/"):])
        else:
            self.send_json(404, {"success": False, "error": "Not here"})

    def do_POST(self):
        path = urlsplit(self.path).path
        if path == "/api/login":
            self.api_login()
        elif path == "/bench/faults":
            self.set_faults()
        elif path == "/bench/report":
            self.check_report()
        elif path == "/bench/done":
            self.bench.finish()
            self.send_json(200, {"done": True})
        elif path.startswith("/api/"):
            self.answer_service_json(404, {"success": False, "error": "Unknown endpoint"})
        else:
            self.send_json(404, {"success": False, "error": "Not here"})

    def send_file(self, path):
        try:
            body = path.read_bytes()
        except OSError:
            self.send_json(404, {"success": False, "error": "Not here"})
            return
        self.send_body(200, body, CONTENT_TYPES.get(path.suffix, "application/octet-stream"))

    def note_plugin_version(self):
        version = self.headers.get("X-Plugin-Version")
        if version:
            with self.bench.lock:
                self.bench.plugin_version = one_line(version, 64)

    def api_login(self):
        self.note_plugin_version()
        request = self.read_json()
        if request is None:
            self.answer_service_json(400, {"success": False, "error": "Bad request"})
            return
        if request.get("username") != DEMO_USER or request.get("password") != DEMO_PASSWORD:
            self.answer_service_json(401, {"success": False, "error": "Invalid username or password"})
            return
        session_id = uuid.uuid4().hex
        with self.bench.lock:
            self.bench.sessions.add(session_id)
            if self.bench.fault_mode == "none":  # counts the sign-ins the client gets to see
                self.bench.sign_ins += 1
        self.answer_service_json(200, {"success": True, "sessionId": session_id,
                                       "username": DEMO_DISPLAY_NAME, "credits": DEMO_CREDITS})

    def api_credits(self):
        self.note_plugin_version()
        with self.bench.lock:
            signed_in = self.headers.get("X-Session-Id", "") in self.bench.sessions
        if signed_in:
            self.answer_service_json(200, {"success": True, "credits": DEMO_CREDITS})
        else:
            self.answer_service_json(401, {"success": False, "error": "Not signed in"})

    def api_status(self, query):
        self.note_plugin_version()
        task_id = query.get("taskId", [""])[0]
        if task_id != DEMO_TASK_ID:
            self.answer_service_json(404, {"success": False, "error": "Task not found"})
            return
        with self.bench.lock:
            self.bench.status_requests += 1
            # A poll whose answer a fault replaces does not advance the task.
            if self.bench.fault_mode == "none":
                self.bench.polls += 1
                self.bench.last_poll_at = int(time.time() * 1000)
            answer = self.bench.task_answer()
        self.answer_service_json(200, answer)

    def media(self, name):
        if name == "cover.svg":
            self.answer_service(200, COVER_SVG, "image/svg+xml")
            return
        stem = name[: -len(".wav")] if name.endswith(".wav") else ""
        if stem not in TONES:
            self.answer_service_json(404, {"success": False, "error": "No such media"})
            return
        if stem == "result":
            with self.bench.lock:
                if self.bench.fault_mode == "none":
                    self.bench.result_downloads += 1
        self.answer_service(200, tone_wav(TONES[stem]), "audio/wav")

    def set_faults(self):
        request = self.read_json()
        mode = request.get("mode") if request else None
        if mode not in FAULT_MODES:
            self.send_json(400, {"success": False, "error": "mode must be one of " + ", ".join(FAULT_MODES)})
            return
        with self.bench.lock:
            self.bench.fault_mode = mode
        self.send_json(200, {"mode": mode})

    def check_report(self):
        request = self.read_json()
        name = request.get("name") if request else None
        if not isinstance(name, str) or not re.fullmatch(r"[A-Za-z]{1,64}", name) \
                or not isinstance(request.get("ok"), bool):
            self.send_json(400, {"success": False, "error": "expected name, ok and detail"})
            return
        self.bench.report(name, request["ok"], one_line(request.get("detail", ""), MAX_DETAIL_CHARS))
        self.send_json(200, {"success": True})


def main():
    parser = argparse.ArgumentParser(description="Local stand-in for the Loomwave service and web UI origin.")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0 picks a free one)")
    parser.add_argument("--juce-js", required=True, type=Path, help="JUCE's JavaScript library (index.js)")
    parser.add_argument("--check", action="store_true", help="the page runs every native function once")
    parser.add_argument("--faults", action="store_true",
                        help="check mode: the page first runs a round of every fault mode")
    parser.add_argument("--report-file", type=Path, help="where check mode also writes its result lines")
    args = parser.parse_args()

    # JUCE's index.js imports its sibling check_native_interop.js.
    juce_folder = args.juce_js.resolve().parent
    juce_files = {f"/web/juce/{name}": juce_folder / name for name in ("index.js", "check_native_interop.js")}
    missing = [str(path) for path in juce_files.values() if not path.is_file()]
    if missing:
        parser.error("JUCE's JavaScript library is incomplete, missing: " + ", ".join(missing))

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.static_files = {**STATIC_FILES, **juce_files}
    origin = f"http://127.0.0.1:{server.server_address[1]}"
    server.bench = Bench(origin, args.check, args.report_file, args.check and args.faults)

    stop = threading.Event()
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda *_: stop.set())

    serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.25})
    serving.start()
    print(f"origin {origin}", flush=True)

    stop.wait()
    server.bench.stopping.set()
    server.shutdown()
    serving.join(timeout=5)
    server.server_close()


if __name__ == "__main__":
    main()
