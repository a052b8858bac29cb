#!/usr/bin/env python3
"""The LV2 build in jalv (Debian's jalv.gtk3): audio, restored state and the editor's page.

    jalv_editor.py --lv2 "<...>/Loomwave Beta.lv2" --juce-js <JUCE>/modules/juce_gui_extra/native/javascript --work DIR

Everything runs on servers of the script's own, stopped at the end: an X server (Xvfb),
a JACK server with the dummy driver (a server name of its own, no realtime), and an
HTTP server on 127.0.0.1 that stands in for the web UI: a small page that imports
JUCE's JavaScript library from /juce/index.js, calls the plug-in's native functions
getBuildVersion and getWorkspaceState, and posts what it got to /report.

jalv.gtk3 loads the plug-in with a saved state of our own (jalv --load: a state.ttl
holding a VelmoGen document under JUCE's key) and shows its editor. Checks: the page
loads in the editor and lists the native functions; getBuildVersion answers with the
bundle's version; getWorkspaceState answers with the text of the restored state; the
page is painted in jalv's window (its colour fills a large part of the screen); audio
from a JACK client through the plug-in comes out unchanged (recorded in the same cycle
as its source); jalv quits on SIGINT with every process it started, and leaves no
helper folder in the home folder.

Needs (Debian): jalv (brings libsuil-0-0 with its X11-in-GTK3 wrapper), jackd2 (jackd and
jack_lsp, jack_connect, jack_metro, jack_rec), xvfb, x11-utils (xwininfo), x11-apps (xwd),
python3; and what the plug-in needs at run time (libwebkit2gtk-4.1-0, libgtk-3-0).
"""

import argparse
import http.server
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostsupport as hs  # noqa: E402

URI = "https://www.loomwave.io/plugins/loomwave-beta"
PAGE_COLOUR = (0x1d, 0x6f, 0x5a)
WORKSPACE_TEXT = "{\"from\":\"jalv_editor.py\",\"text\":\"d\u00e9j\u00e0 vu \u2014 \u97f3\"}"

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Loomwave host test</title>
<style>html, body { margin: 0; height: 100%%; background: rgb(%d, %d, %d); color: white; }</style></head>
<body><p id="status">loading</p>
<script type="module">
import * as Juce from "/juce/index.js";

async function report (kind, data)
{
    await fetch ("/report", { method: "POST", body: JSON.stringify ({ kind, url: location.href, data }) });
}

function withTimeout (promise, ms)
{
    return Promise.race ([promise, new Promise (resolve => setTimeout (() => resolve ("__timeout__"), ms))]);
}

async function run ()
{
    const functions = window.__JUCE__.initialisationData.__juce__functions;
    await report ("loaded", { functions });
    const buildVersion = await withTimeout (Juce.getNativeFunction ("getBuildVersion") (), 10000);
    const workspace = await withTimeout (Juce.getNativeFunction ("getWorkspaceState") (), 10000);
    await report ("answers", { buildVersion, workspace });
    document.getElementById ("status").textContent = "done";
}

run ().catch (error => report ("error", { message: String (error) }));
</script></body></html>
""" % PAGE_COLOUR


class WebUi:
    """The stand-in web UI on 127.0.0.1: the page, JUCE's library, /health and /report."""

    def __init__(self, juce_js):
        self.reports = []
        self.paths = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def send(self, status, body, content_type):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                with outer.lock:
                    outer.paths.append(path)
                if path in ("/", "/index.html"):
                    self.send(200, PAGE.encode("utf-8"), "text/html; charset=utf-8")
                elif path == "/health":
                    self.send(200, b"{\"ok\":true}", "application/json")
                elif path.startswith("/juce/") and ".." not in path:
                    file = os.path.join(juce_js, path[len("/juce/"):])
                    if os.path.isfile(file):
                        with open(file, "rb") as f:
                            self.send(200, f.read(), "text/javascript; charset=utf-8")
                    else:
                        self.send(404, b"missing", "text/plain")
                else:
                    self.send(404, b"missing", "text/plain")

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))
                if self.path == "/report":
                    try:
                        with outer.lock:
                            outer.reports.append(json.loads(body))
                    except ValueError:
                        pass
                self.send(204, b"", "text/plain")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def find(self, kind):
        with self.lock:
            return next((r for r in self.reports if r.get("kind") == kind), None)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def start_xvfb(work):
    read_fd, write_fd = os.pipe()
    log = open(os.path.join(work, "xvfb.log"), "wb")
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                            pass_fds=(write_fd,), stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    os.close(write_fd)
    number = b""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and not number.endswith(b"\n"):
        chunk = os.read(read_fd, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_fd)
    return proc, ":" + number.decode().strip() if number.strip() else None


def stop_process(proc):
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(10)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(5)


def wait_for(condition, timeout, step=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


def write_state(folder):
    """A saved LV2 state (as jalv and lilv write it) with a VelmoGen document of our own."""
    tree = hs.Tree("VelmoGen")
    for key, value in (("schemaVersion", hs.int_value(2)), ("serverUrl", hs.text_value("https://app.loomwave.io")),
                       ("instanceId", hs.text_value("0c0ffee0-3333-4a2b-8c3d-4e5f60718293")),
                       ("workspaceState", hs.text_value(WORKSPACE_TEXT)), ("selectedTrack", hs.int_value(0))):
        tree.set_value(key, *value)
    os.makedirs(folder)
    with open(os.path.join(folder, "manifest.ttl"), "w") as f:
        f.write("@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n"
                f"<state.ttl>\n\ta pset:Preset ;\n\tlv2:appliesTo <{URI}> ;\n\trdfs:seeAlso <state.ttl> .\n")
    with open(os.path.join(folder, "state.ttl"), "w") as f:
        f.write("@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n\n"
                f"<>\n\ta pset:Preset ;\n\tlv2:appliesTo <{URI}> ;\n\tstate:state [\n"
                f"\t\t<{URI}:StateString> \"{hs.juce_base64_encode(tree.to_bytes())}\"\n\t] .\n")


def bundle_version(bundle):
    with open(os.path.join(bundle, "dsp.ttl"), encoding="utf-8") as f:
        match = re.search(r'doap:revision\s+"([^"]+)"', f.read())
    return match.group(1) if match else None


def count_colour(env, colour, path):
    """Pixels of the screen in the colour (from an xwd dump of the root window, kept at path)."""
    dump = subprocess.run(["xwd", "-root", "-silent"], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          timeout=30).stdout
    with open(path, "wb") as f:
        f.write(dump)
    if len(dump) < 100:
        return 0
    header = struct.unpack(">25I", dump[:100])
    header_size, bits_per_pixel, byte_order, colormap_entries = header[0], header[11], header[7], header[19]
    data = dump[header_size + 12 * colormap_entries:]
    r, g, b = colour
    if bits_per_pixel not in (24, 32):
        return 0
    # Blue, green, red (and a pad byte for 32 bits) in LSB-first order.
    needle = bytes([b, g, r]) if byte_order == 0 else bytes([r, g, b])
    return data.count(needle)


def jack_ports(env):
    out = subprocess.run(["jack_lsp"], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10)
    return out.stdout.decode("utf-8", "replace").splitlines() if out.returncode == 0 else []


def audio_check(env, work, checks):
    """A click from jack_metro into the plug-in; jack_rec records the click and both outputs in one cycle."""
    ports = jack_ports(env)
    ins = sorted(p for p in ports if p.endswith(("audio_in_1", "audio_in_2")) and "Loomwave" in p)
    outs = sorted(p for p in ports if p.endswith(("audio_out_1", "audio_out_2")) and "Loomwave" in p)
    if not checks.check(len(ins) == 2 and len(outs) == 2, "jalv offers the plug-in's two audio inputs and two outputs "
                        "on JACK", ", ".join(ins + outs)):
        return
    metro = hs.Group(["jack_metro", "-n", "lwclick", "-b", "600", "-f", "440", "-A", "0.5", "-D", "50"], env,
                     os.path.join(work, "metro.log"))
    try:
        if not wait_for(lambda: any(p.startswith("lwclick:") for p in jack_ports(env)), 10):
            checks.check(False, "jack_metro started")
            return
        source = next(p for p in jack_ports(env) if p.startswith("lwclick:"))
        for port in ins:
            subprocess.run(["jack_connect", source, port], env=env, timeout=10)
        time.sleep(0.5)
        recording = os.path.join(work, "through.wav")
        status, output, _ = hs.run_logged(["jack_rec", "-f", recording, "-d", "3", "-b", "32", source] + outs, env,
                                          os.path.join(work, "rec.log"), 30)
        with wave.open(recording, "rb") as w:
            channels, frames = w.getnchannels(), w.readframes(w.getnframes())
        samples = struct.unpack(f"<{len(frames) // 4}i", frames)
        click = samples[0::channels]
        left, right = samples[1::channels], samples[2::channels]
        loud = sum(1 for v in click if abs(v) > 2 ** 28)
        checks.check(status == 0 and channels == 3 and loud > 1000, "the click reaches the recorder",
                     f"{len(click)} frames, {loud} loud samples")
        differing = sum(1 for a, b, c in zip(click, left, right) if a != b or a != c)
        checks.check(len(click) > 48000 and differing == 0,
                     "audio through the plug-in in jalv is the input, sample for sample",
                     f"{len(click)} frames per channel, {differing} differ")
    finally:
        metro.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--lv2", required=True, help="the LV2 bundle")
    parser.add_argument("--juce-js", required=True, help="JUCE's javascript folder (modules/juce_gui_extra/native/javascript)")
    parser.add_argument("--work", required=True, help="a folder for the run (emptied first)")
    parser.add_argument("--jalv", default="jalv.gtk3", help="the jalv program with a GTK UI (jalv.gtk3)")
    parser.add_argument("--page-timeout", type=float, default=60.0)
    args = parser.parse_args()

    checks = hs.Checks("jalv_editor")
    for tool in (args.jalv, "jackd", "jack_lsp", "jack_metro", "jack_rec", "jack_connect", "Xvfb", "xwininfo", "xwd"):
        if shutil.which(tool) is None:
            hs.fail_early(f"{tool} is missing")
    if not os.path.isfile(os.path.join(args.juce_js, "index.js")):
        hs.fail_early(f"no index.js in {args.juce_js}")

    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "lv2"))
    bundle = os.path.realpath(args.lv2)
    os.symlink(bundle, os.path.join(work, "lv2", os.path.basename(bundle)))
    state_dir = os.path.join(work, "state")
    write_state(state_dir)

    server_name = f"loomwave-hosts-{os.getpid()}"
    web = WebUi(os.path.abspath(args.juce_js))
    xvfb = jackd = jalv = None
    try:
        xvfb, display = start_xvfb(work)
        if not display:
            hs.fail_early("Xvfb did not start")
        env = hs.private_env(work, {"LV2_PATH": os.path.join(work, "lv2"), "DISPLAY": display,
                                    "JACK_DEFAULT_SERVER": server_name, "JACK_NO_AUDIO_RESERVATION": "1",
                                    "JACK_NO_START_SERVER": "1", "LOOMWAVE_WEBUI_URL": web.origin,
                                    "GDK_BACKEND": "x11"})
        env.pop("WAYLAND_DISPLAY", None)

        jackd = subprocess.Popen(["jackd", "--no-realtime", "-n", server_name, "-d", "dummy", "-r", "48000", "-p", "512"],
                                 env=env, stdin=subprocess.DEVNULL, stdout=open(os.path.join(work, "jackd.log"), "wb"),
                                 stderr=subprocess.STDOUT, start_new_session=True)
        if not checks.check(wait_for(lambda: bool(jack_ports(env)) or jackd.poll() is not None, 20) and jackd.poll() is None,
                            f"a JACK server of our own ({server_name}, dummy driver) runs"):
            return checks.finish()

        started = time.monotonic()
        jalv = hs.Group([args.jalv, "--load", state_dir, URI], env, os.path.join(work, "jalv.log"))

        loaded = wait_for(lambda: web.find("loaded") or web.find("error") or not jalv.alive(), args.page_timeout)
        answers = wait_for(lambda: web.find("answers") or web.find("error") or not jalv.alive(), 20)
        elapsed = time.monotonic() - started
        checks.check(jalv.alive(), "jalv is running with the plug-in's editor", "exited" if not jalv.alive() else "")
        loaded = web.find("loaded")
        functions = (loaded or {}).get("data", {}).get("functions") or []
        checks.check(loaded is not None and "getBuildVersion" in functions,
                     "the page loads in the editor and the native functions are offered to it",
                     f"{len(functions)} functions after {elapsed:.1f} s; requests: {sorted(set(web.paths))}")
        answers = web.find("answers")
        data = (answers or {}).get("data", {})
        version = bundle_version(bundle)
        checks.check(isinstance(data.get("buildVersion"), str) and version is not None
                     and data["buildVersion"].startswith(version + "+"),
                     "getBuildVersion answers with the bundle's version", repr(data.get("buildVersion")))
        checks.check(data.get("workspace") == WORKSPACE_TEXT,
                     "getWorkspaceState answers with the text of the state jalv restored", repr(data.get("workspace")))
        if web.find("error"):
            checks.note(f"page error: {web.find('error')}")

        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=10).stdout.decode("utf-8", "replace")
        with open(os.path.join(work, "windows.txt"), "w") as f:
            f.write(tree)
        checks.check('"Loomwave Beta"' in tree, "jalv's window carries the plug-in's name")
        time.sleep(1.0)
        painted = wait_for(lambda: count_colour(env, PAGE_COLOUR, os.path.join(work, "screen.xwd")) > 200 * 200, 10, 1.0)
        checks.check(painted, "the page is painted in jalv's window (its colour covers a large area)",
                     f"{count_colour(env, PAGE_COLOUR, os.path.join(work, 'screen.xwd'))} pixels; screen in screen.xwd")

        audio_check(env, work, checks)

        jalv.proc.send_signal(signal.SIGINT)
        status = jalv.wait(20)
        left = wait_for(lambda: not jalv.members(), 10) or jalv.members()
        checks.check(status is not None, "jalv quits on SIGINT with the editor open", f"exit {status}")
        checks.check(left is True, "no process started by jalv (web view helper, WebKit) outlives it",
                     "" if left is True else f"left: {left}")
        log = jalv.output()
        for line in log.splitlines():
            if re.search(r"X Error|BadWindow|BadDrawable|CRITICAL|Segmentation|assert", line, re.IGNORECASE):
                checks.note(f"jalv printed: {line.strip()[:200]}")
        checks.check("X Error" not in log and "BadWindow" not in log, "no X error in jalv's output")
        jalv.stop()
        jalv = None

        leftovers = hs.leftover_helper_folders(env["HOME"])
        checks.check(not leftovers, "nothing of the web view's helper is left in the home folder", ", ".join(leftovers))
    finally:
        if jalv is not None:
            jalv.stop()
        stop_process(jackd)
        stop_process(xvfb)
        web.stop()
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
