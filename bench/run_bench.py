#!/usr/bin/env python3
"""Runs the workbench: the standalone program on the local web UI and service stand-in.

  run_bench.py --standalone PROGRAM --juce-js INDEX_JS --dir FOLDER [--check]
               [--prefix WORD ...] [--no-audio] [--base NAME]

Everything the program keeps (settings, audio cache, credentials, temporary files)
lives under FOLDER/home and FOLDER/tmp, never in the user's own folders, and no
credential store is used (the credentials file keeps the demo password). Audio runs
on a JACK server of its own with a dummy driver, and a sine tone is played into the
program's input, so capture has something to hear.

Interactive (the default): starts everything, waits for the program's window to be
closed, then stops everything it started. The page's workspace text is kept from
one session to the next; each session resumes a freshly seeded task.

--check: a fresh FOLDER/check, the page runs every native function once, each
result is printed as "name: ok ..." or "name: FAILED ...", a native save dialog is
answered the way a user would, the followed task is given time to complete, a
screenshot is saved as FOLDER/check/workbench.png, and the last line printed is
"N passed, N failed". The exit status is 0 only when all passed.

--prefix: words put before the program's command (once each, in order), as in
"--prefix chroot --prefix /some/tree" to run an installed program inside another root
whose FOLDER is the same path (the caller mounts it there). --standalone then names the
program as that root sees it, and --program-arg adds arguments.
--no-audio: no JACK server and no tone (the program has no audio device).
--base: the folder's name under FOLDER (default "check", or "faults" with --faults).
--no-task-wait: no wait for the followed task's result after the check (a program that
does not read the seeded settings, such as a plug-in host, follows no task).
"""

import argparse
import json
import os
import re
import queue
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import urllib.request
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
DEMO_USER, DEMO_PASSWORD = "demo", "loomwave-demo"
CHECK_TIMEOUT_S = 300
TASK_TIMEOUT_S = 60
SAVE_DIALOG_TITLE = "Save audio as..."


def log(message):
    print(f"[bench] {message}", file=sys.stderr, flush=True)


def wait_until(predicate, timeout_s, interval_s=0.2):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval_s)
    return predicate()


class Processes:
    """Everything started here, stopped in reverse order, each within a bound."""

    def __init__(self):
        self.running = []

    def start(self, name, command, **options):
        process = subprocess.Popen(command, start_new_session=True, **options)
        self.running.append((name, process))
        return process

    def stop_all(self):
        for name, process in reversed(self.running):
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                    process.wait(timeout=10)
                except (ProcessLookupError, subprocess.TimeoutExpired):
                    try:
                        os.killpg(process.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    process.wait()
        self.running.clear()


class LineReader:
    """The lines of a pipe, read on a thread of their own; "" stands for the end."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        threading.Thread(target=self.pump, args=(stream,), daemon=True).start()

    def pump(self, stream):
        for raw in stream:
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\n"))
        self.lines.put("")

    def next(self, timeout_s):
        """The next line, or None when none arrives in time."""
        try:
            return self.lines.get(timeout=timeout_s)
        except queue.Empty:
            return None


def run_quietly(command, env, timeout_s=10):
    try:
        return subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              timeout=timeout_s, check=False).stdout.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        return ""


def jack_ports(env):
    return run_quietly(["jack_lsp"], env).splitlines()


def start_audio(processes, env):
    """A JACK server with a dummy driver (a real clock, no sound card)."""
    processes.start("jackd", ["jackd", "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "1024", "-C", "2", "-P", "2"],
                    env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    if not wait_until(lambda: "system:capture_1" in jack_ports(env), 15):
        raise RuntimeError("the JACK server did not start")


def play_tone_into_program(processes, env):
    """Connects a sine tone to the program's inputs once they exist."""
    if not wait_until(lambda: any(p.startswith("Loomwave Beta:in_") for p in jack_ports(env)), 30):
        log("the program's audio inputs did not appear on the JACK server: capture will hear nothing")
        return

    processes.start("tone", ["jack_simple_client"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    if not wait_until(lambda: "jack_simple_client:output1" in jack_ports(env), 10):
        log("the tone did not start: capture will hear nothing")
        return

    inputs = sorted(p for p in jack_ports(env) if p.startswith("Loomwave Beta:in_"))
    for output, port in zip(["jack_simple_client:output1", "jack_simple_client:output2"], inputs):
        run_quietly(["jack_connect", output, port], env)


def seed(home, origin, task_id):
    settings = home / ".config" / "Loomwave Beta.settings"
    credentials = home / ".config" / "Loomwave" / "credentials.json"
    subprocess.run([sys.executable, str(HERE / "seed_state.py"),
                    "--settings", str(settings), "--server-url", origin, "--task-id", task_id, "--unmute-input", "--jack",
                    "--credentials", str(credentials), "--username", DEMO_USER, "--password", DEMO_PASSWORD], check=True)
    (home / "Downloads").mkdir(parents=True, exist_ok=True)


def get_json(url):
    with urllib.request.urlopen(url, timeout=5) as answer:
        return json.loads(answer.read().decode("utf-8"))


def answer_save_dialog(env):
    """Presses Return in the program's save dialog, as a user accepting the proposed file."""
    windows = run_quietly(["xdotool", "search", "--name", re.escape(SAVE_DIALOG_TITLE)], env, 5).split()
    for window in windows:
        run_quietly(["xdotool", "windowfocus", "--sync", window], env, 5)
        run_quietly(["xdotool", "key", "--window", window, "Return"], env, 5)
    return bool(windows)


def save_screenshot(env, target):
    """The whole screen as a PNG file, from xwd's dump; False when it could not be taken."""
    try:
        dump = subprocess.run(["xwd", "-root", "-silent"], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=20, check=True).stdout
        width, height, pixels = decode_xwd(dump)
    except (OSError, subprocess.SubprocessError, ValueError) as error:
        log(f"no screenshot: {error}")
        return False

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(b"\0" + pixels[y * width * 3:(y + 1) * width * 3] for y in range(height))
    target.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                      + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))
    return True


def decode_xwd(dump):
    """Width, height and RGB bytes of a 24- or 32-bit TrueColor X window dump."""
    header = struct.unpack(">25I", dump[:100])
    header_size, version, pixmap_format, depth, width, height = header[:6]
    byte_order, bits_per_pixel, bytes_per_line = header[7], header[11], header[12]
    red_mask, green_mask, blue_mask, colormap_entries = header[14], header[15], header[16], header[19]

    if version != 7 or pixmap_format != 2 or bits_per_pixel not in (24, 32) or depth < 24:
        raise ValueError("unexpected dump format")

    data = dump[header_size + 12 * colormap_entries:]
    step = bits_per_pixel // 8
    order = "little" if byte_order == 0 else "big"
    shift = {mask: (mask & -mask).bit_length() - 1 for mask in (red_mask, green_mask, blue_mask)}
    out = bytearray(width * height * 3)

    for y in range(height):
        line = data[y * bytes_per_line:y * bytes_per_line + width * step]
        for x in range(width):
            value = int.from_bytes(line[x * step:(x + 1) * step], order)
            at = (y * width + x) * 3
            out[at:at + 3] = bytes(((value & m) >> shift[m]) & 0xFF for m in (red_mask, green_mask, blue_mask))

    return width, height, bytes(out)


def main():
    parser = argparse.ArgumentParser(description="Runs the standalone program on the local workbench.")
    parser.add_argument("--standalone", required=True, type=Path)
    parser.add_argument("--juce-js", required=True, type=Path)
    parser.add_argument("--dir", required=True, type=Path, help="where the bench keeps its folders")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--faults", action="store_true",
                        help="with --check: a round of every fault mode of the stand-in before the check")
    parser.add_argument("--prefix", action="append", default=[], help="a word before the program's command")
    parser.add_argument("--program-arg", action="append", default=[], help="an argument of the program")
    parser.add_argument("--no-audio", action="store_true", help="no JACK server and no tone")
    parser.add_argument("--base", help="the folder's name under --dir in check mode")
    parser.add_argument("--no-task-wait", action="store_true",
                        help="check mode: no wait for the followed task's result afterwards")
    args = parser.parse_args()

    base = (args.dir / (args.base or ("faults" if args.faults else "check"))) if args.check else args.dir
    if args.check:
        shutil.rmtree(base, ignore_errors=True)

    home, tmp = base / "home", base / "tmp"
    for folder in (home / ".config", tmp):
        folder.mkdir(parents=True, exist_ok=True)

    env = dict(os.environ, HOME=str(home), TMPDIR=str(tmp), DBUS_SESSION_BUS_ADDRESS="disabled:",
               JACK_DEFAULT_SERVER=f"loomwave-bench-{os.getpid()}", JACK_NO_AUDIO_RESERVATION="1")
    env.pop("XDG_CONFIG_HOME", None)
    env.pop("XDG_DATA_HOME", None)

    processes = Processes()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    result_lines, exit_code = [], 1

    try:
        if not args.no_audio:
            start_audio(processes, env)

        standin = processes.start("stand-in", [sys.executable, str(HERE / "standin.py"), "--port", "0",
                                               "--juce-js", str(args.juce_js)] + (["--check"] if args.check else [])
                                  + (["--faults"] if args.check and args.faults else []),
                                  env=env, stdout=subprocess.PIPE)
        standin_lines = LineReader(standin.stdout)
        first = standin_lines.next(15)
        if not first or not first.startswith("origin "):
            raise RuntimeError("the stand-in did not start")

        origin = first.split(" ", 1)[1]
        config = get_json(f"{origin}/bench/config")
        seed(home, origin, config["taskId"])
        log(f"web UI and service stand-in at {origin}; the program's folders and log are in {base}")

        # What the program and its browser print goes to a file, not between the results.
        program_log = open(base / "program.log", "wb")
        program = processes.start("program", args.prefix + [str(args.standalone)] + args.program_arg,
                                  env=dict(env, LOOMWAVE_WEBUI_URL=origin), stdout=program_log, stderr=subprocess.STDOUT)
        if not args.no_audio:
            play_tone_into_program(processes, env)

        if not args.check:
            program.wait()
            exit_code = program.returncode
            return

        deadline = time.monotonic() + CHECK_TIMEOUT_S
        summary = re.compile(r"^\d+ passed, (\d+) failed$")

        while time.monotonic() < deadline and program.poll() is None:
            answer_save_dialog(env)
            line = standin_lines.next(0.5)

            if line is None:
                continue
            if line == "":
                break

            match = summary.match(line)
            if match:
                result_lines.append(line)
                exit_code = 0 if match.group(1) == "0" else 1
                break

            print(line, flush=True)

        if not result_lines:
            result_lines.append("0 passed, 1 failed" if program.poll() is None else "the program ended during the check")
            log("the check did not finish")

        # The resumed task completes a few polls later; its result is downloaded then.
        def result_downloaded():
            served = get_json(f"{origin}/bench/task").get("resultDownloads", 0) > 0
            return served and any(f.stat().st_size > 0 for f in tmp.glob("velmo_gen_*.wav"))

        if not args.no_task_wait and not wait_until(result_downloaded, TASK_TIMEOUT_S, 1):
            log("the followed task's result was not downloaded")

        if not save_screenshot(env, base / "workbench.png"):
            exit_code = 1
    except (RuntimeError, OSError, subprocess.SubprocessError, ValueError) as error:
        log(f"failed: {error}")
        exit_code = 1
    finally:
        processes.stop_all()

        for line in result_lines:
            print(line, flush=True)

        sys.exit(exit_code)


if __name__ == "__main__":
    main()
