#!/usr/bin/env python3
"""The README's bench check, end to end: runs `scripts/run.sh --check` from the top of
the tree and then looks at what the real standalone program left on disk.

The check signs in with the demo account, records two seconds of the program's input
(a tone on the bench's JACK server), downloads a file from the stand-in into the cache,
drags it out and saves a copy; the task seeded into the program's saved state is
followed to its end. Each is checked here from the page's answers and from the files.
"""

import re
import struct
import subprocess
import sys
import zlib
from pathlib import Path

root = Path(sys.argv[1]).resolve()
bench = root / "build" / "bench" / "check"
home, tmp = bench / "home", bench / "tmp"
loomwave = home / ".config" / "Loomwave"
failures = []


def expect(condition, what):
    print(("ok      " if condition else "FAILED  ") + what, flush=True)
    if not condition:
        failures.append(what)


def distinct_colours(png):
    """How many different pixel values a PNG (8-bit RGB, as the bench writes it) holds."""
    data, at, idat = png.read_bytes(), 8, b""
    width = height = 0
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"IHDR":
            width, height = struct.unpack(">II", data[at + 8:at + 16])
        elif kind == b"IDAT":
            idat += data[at + 8:at + 8 + length]
        at += 12 + length
    rows = zlib.decompress(idat)
    stride = 1 + width * 3
    # Rows are written without prediction (filter type 0), so pixels can be read directly.
    return len({rows[y * stride + 1 + x * 3:y * stride + 4 + x * 3] for y in range(0, height, 4) for x in range(0, width, 4)})


run = subprocess.run([str(root / "scripts" / "run.sh"), "--check"], cwd=root, stdout=subprocess.PIPE, timeout=900)
output = run.stdout.decode("utf-8", "replace")
print(output, flush=True)
lines = output.strip().splitlines()
answers = {line.split(":", 1)[0]: line.split(":", 1)[1].strip() for line in lines if re.match(r"^\w+: (ok|FAILED)", line)}

expect(run.returncode == 0, "scripts/run.sh --check exits with 0")
expect(bool(lines) and lines[-1] == "25 passed, 0 failed", "the last line is '25 passed, 0 failed'")
expect(len(answers) == 25, "one line for each of the 25 native functions")

expect(answers.get("loginWithSavedCredentials") == "ok signed in as Demo User", "signed in with the demo account")

capture = re.match(r"ok (Capture-\d{8}-\d{6}(?:-\d+)?\.wav), (\d+) bytes", answers.get("getRecordedAudioFile", ""))
expect(capture is not None, "the page received a recording")
if capture:
    file = loomwave / "audio_cache" / capture.group(1)
    # Two seconds of 16-bit stereo at the bench's 48 kHz, give or take a block.
    expect(file.is_file() and file.stat().st_size == int(capture.group(2)) and int(capture.group(2)) >= 44 + 48000 * 4 * 3 // 2,
           f"the recording is in the cache with about two seconds of audio ({capture.group(2)} bytes)")

cached = loomwave / "audio_cache" / "workbench-tone.wav"
expect(answers.get("downloadAndCache") == f"ok {cached}", "the download was answered with the cached file's path")
expect(cached.is_file() and cached.stat().st_size > 44, "the downloaded file is in the cache")

dragged = loomwave / "dragged" / "workbench-tone.wav"
expect(answers.get("dragFile") == "ok true", "the drag was handed to the system")
expect(dragged.is_file() and dragged.read_bytes() == cached.read_bytes(), "the dragged copy is in the dragged folder")

saved = home / "Downloads" / "workbench-copy.wav"
expect(answers.get("downloadFile") == "ok true", "the save dialog was answered and the copy reported")
expect(saved.is_file() and saved.read_bytes() == cached.read_bytes(), "the saved copy is in the Downloads folder")

results = list(tmp.glob("velmo_gen_*.wav"))
expect(len(results) == 1 and results[0].stat().st_size > 44, "the followed task's result is in the temporary folder")

screenshot = bench / "workbench.png"
expect(screenshot.is_file() and distinct_colours(screenshot) > 20, f"the screenshot {screenshot} is not blank")

sys.exit(1 if failures else 0)
