#!/usr/bin/env python3
"""The bench check after a round of the stand-in's fault modes: runs
`scripts/run.sh --check --faults` and looks at the answers and at the program's folders.

Before the usual check, the page switches the stand-in to answer 429 with a retry hint,
503, a body cut in half and a stalled answer in turn, downloads a file under each, and
reads the workspace text back; the seeded task is being followed all the while. Each
download must be refused within its limits and leave no file, the workspace text and
the task must survive, and afterwards every native function must work as before.
"""

import re
import subprocess
import sys
from pathlib import Path

root = Path(sys.argv[1]).resolve()
bench = root / "build" / "bench" / "faults"
loomwave = bench / "home" / ".config" / "Loomwave"
failures = []


def expect(condition, what):
    print(("ok      " if condition else "FAILED  ") + what, flush=True)
    if not condition:
        failures.append(what)


run = subprocess.run([str(root / "scripts" / "run.sh"), "--check", "--faults"], cwd=root,
                     stdout=subprocess.PIPE, timeout=900)
output = run.stdout.decode("utf-8", "replace")
print(output, flush=True)
lines = output.strip().splitlines()
answers = {line.split(":", 1)[0]: line.split(":", 1)[1].strip() for line in lines if re.match(r"^\w+: (ok|FAILED)", line)}

fault_lines = ["faultTooManyRequests", "faultUnavailable", "faultCutBody", "faultStall"]
expect(run.returncode == 0, "scripts/run.sh --check --faults exits with 0")
expect(bool(lines) and lines[-1] == "30 passed, 0 failed", "the last line is '30 passed, 0 failed'")

for name in fault_lines:
    answer = answers.get(name, "")
    expect(re.fullmatch(r"ok download refused after [\d.]+ s, no file left, workspace text kept", answer) is not None,
           f"{name}: the download was refused, no file was left and the workspace text was kept ({answer})")

stall = re.search(r"after ([\d.]+) s", answers.get("faultStall", ""))
expect(stall is not None and float(stall.group(1)) < 95, "the stalled download was answered within its 90 s limit")
expect(answers.get("faultTaskCompletes", "").startswith("ok complete"), "the followed task completed after the faults")
expect(answers.get("loginWithSavedCredentials") == "ok signed in as Demo User", "signing in works after the faults")
expect(answers.get("downloadAndCache", "").startswith("ok "), "downloading works after the faults")

cache = loomwave / "audio_cache"
expect(cache.is_dir() and not list(cache.glob("fault-*")), "no file of a faulty download is in the cache")
expect(len(list((bench / "tmp").glob("velmo_gen_*.wav"))) == 1, "the followed task's result is in the temporary folder")

sys.exit(1 if failures else 0)
