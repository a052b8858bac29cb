#!/usr/bin/env python3
"""The Debian package on a musician's machine: a minimal Debian 12 tree with nothing but
the package and what it declares.

  box.py --package DEB --box-host PROGRAM --juce-js INDEX_JS --work FOLDER

A pristine tree is made once with debootstrap --variant=minbase, from the Debian
archive this machine's apt uses (its sources are copied in), and kept under
~/.cache/loomwave/box; each run copies it to FOLDER/root, binds /proc, /sys, /dev,
/dev/shm and the X socket into it, and installs the package there with apt (downloaded
packages are kept under ~/.cache/loomwave/box/archives for the next run). Then, on an X
server of this machine (Xvfb, started here):

1. the installed standalone (/usr/bin/loomwave-beta) on the workbench page of
   bench/standin.py (on 127.0.0.1): every native function answers, and all pass but
   capture, which has no audio device in the tree (the tree has no JACK and no sound
   card); screenshot FOLDER/standalone.png;
2. the installed VST3 module (/usr/lib/vst3/Loomwave Beta.vst3) in a VST3 host run in
   the tree (PROGRAM, JUCE's VST3 hosting): audio passes unchanged, and its editor runs
   the same check, capture included (the host plays a tone);
3. its web process removed from WebKitGTK (a damaged install): the standalone keeps
   running and shows its message in place of the page (FOLDER/broken-webkit.png);
4. WebKitGTK 4.1 replaced by 4.0 (with libsoup 2.4): the standalone's check as in 1;
5. WebKitGTK removed from the tree: the standalone keeps running and shows its message
   in place of the page (screenshot FOLDER/no-webkit.png).

Prints one line per step and its time; the exit status is 0 only when all passed.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "bench"))
import run_bench  # noqa: E402  (the workbench's screenshot and process helpers)

CACHE = Path(os.environ.get("LOOMWAVE_CACHE_DIR", Path.home() / ".cache" / "loomwave")) / "box"
PRISTINE = CACHE / "bookworm-minbase"
ARCHIVES = CACHE / "archives"
SUITE = "bookworm"
# Capture records the audio input; the standalone in the tree has no audio device.
NO_AUDIO_FAILURES = {"getRecordedAudioFile"}
NOTICE_BACKGROUND = (0x1F, 0x23, 0x29)  # WebViewNotice::background


def log(message):
    print(f"[box] {message}", file=sys.stderr, flush=True)


def run(command, **options):
    options.setdefault("check", True)
    return subprocess.run(command, **options)


def debian_mirror():
    """The Debian archive this machine's apt uses (as scripts/setup.sh finds it)."""
    answer = run(["bash", "-c", f'source "{ROOT}/scripts/debian-mirror.sh" && findDebianMirror'],
                 stdout=subprocess.PIPE, text=True)
    return answer.stdout.strip()


def copy_apt_configuration(tree):
    """The machine's own apt sources and acquire settings, so the tree gets packages from
    the same archive (and its updates) as the machine the package was built on."""
    for name in ("sources.list",):
        source = Path("/etc/apt") / name
        if source.is_file():
            shutil.copy(source, tree / "etc/apt" / name)
    for source in Path("/etc/apt/sources.list.d").glob("*"):
        if source.suffix in (".list", ".sources"):
            shutil.copy(source, tree / "etc/apt/sources.list.d" / source.name)
    for source in Path("/etc/apt/apt.conf.d").glob("*"):
        if source.is_file() and "Acquire::" in source.read_text(errors="replace"):
            shutil.copy(source, tree / "etc/apt/apt.conf.d" / source.name)
    # Keep what apt downloads, for the next run (the archive folder is bound in).
    (tree / "etc/apt/apt.conf.d/99loomwave-box").write_text(
        'Binary::apt::APT::Keep-Downloaded-Packages "true";\nAPT::Install-Recommends "false";\n')
    shutil.copy("/etc/resolv.conf", tree / "etc/resolv.conf")


def make_pristine():
    if (PRISTINE / ".complete").is_file():
        return
    log(f"making the pristine tree in {PRISTINE} (once)")
    shutil.rmtree(PRISTINE, ignore_errors=True)
    PRISTINE.parent.mkdir(parents=True, exist_ok=True)
    run(["debootstrap", "--variant=minbase", SUITE, str(PRISTINE), debian_mirror()], stdout=subprocess.DEVNULL)
    copy_apt_configuration(PRISTINE)
    with Tree(PRISTINE) as tree:
        tree.chroot(["apt-get", "update", "-q"], stdout=subprocess.DEVNULL)
    (PRISTINE / ".complete").write_text("debootstrap --variant=minbase " + SUITE + "\n")


class Tree:
    """A tree with the machine's /proc, /sys, /dev and X socket bound in while in use."""

    def __init__(self, path, extra_binds=()):
        self.path = path
        self.binds = [Path("/proc"), Path("/sys"), Path("/dev"), Path("/dev/shm"), Path("/tmp/.X11-unix")]
        self.extra = list(extra_binds)
        self.mounted = []

    def __enter__(self):
        for source, target in [(b, b) for b in self.binds] + self.extra:
            inside = self.path / str(target).lstrip("/")
            inside.mkdir(parents=True, exist_ok=True)
            run(["mount", "--bind", str(source), str(inside)])
            self.mounted.append(inside)
        return self

    def __exit__(self, *exc):
        for inside in reversed(self.mounted):
            subprocess.run(["umount", "-l", str(inside)], check=False)
        self.mounted.clear()

    def chroot(self, command, **options):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND": "noninteractive", "LANG": "C.UTF-8"}
        return run(["chroot", str(self.path)] + command, env=env, **options)


def install_package(tree, package):
    """apt installs the package and nothing it does not declare (no Recommends)."""
    target = tree.path / "tmp" / package.name
    shutil.copy(package, target)
    command = ["apt-get", "install", "-y", "-q", "--no-install-recommends", f"/tmp/{package.name}"]
    if tree.chroot(command, stdout=subprocess.DEVNULL, check=False).returncode != 0:
        # The lists may be older than the archive: read them again once.
        tree.chroot(["apt-get", "update", "-q"], stdout=subprocess.DEVNULL)
        tree.chroot(command, stdout=subprocess.DEVNULL)
    installed = tree.chroot(["dpkg-query", "-W", "-f", "${Package}\\n"], stdout=subprocess.PIPE, text=True).stdout.split()
    return installed


def bench_check(tree, work, name, program, program_args, juce_js, audio_expected, display_env):
    """The workbench check with the program inside the tree; returns (passed, summary)."""
    command = [sys.executable, str(ROOT / "bench" / "run_bench.py"), "--check", "--no-audio", "--base", name,
               "--standalone", program, "--juce-js", str(juce_js), "--dir", str(work),
               "--prefix", "chroot", "--prefix", str(tree.path)]
    for argument in program_args:
        command += ["--program-arg", argument]
    if program_args:
        command.append("--no-task-wait")  # a plug-in host reads no seeded project

    answer = subprocess.run(command, env=display_env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, timeout=600, check=False)
    lines = answer.stdout.splitlines()
    results = {m.group(1): m.group(2) == "ok" for m in (re.match(r"^(\w+): (ok|FAILED)", l) for l in lines) if m}
    failed = {n for n, ok in results.items() if not ok}
    allowed = set() if audio_expected else NO_AUDIO_FAILURES
    passed = len(results) == 25 and failed <= allowed
    if (work / name / "workbench.png").is_file():
        shutil.copy(work / name / "workbench.png", work.parent / f"{name}.png")

    if not passed:
        print("\n".join(lines[-40:]), file=sys.stderr)
    summary = f"{len(results)} answered, {len(results) - len(failed)} passed" + \
              (f", {', '.join(sorted(failed))} failed" if failed else "")
    return passed, summary, (work / name / "program.log")


def count_pixels(png_source_env, path):
    """The share of the screen's pixels in the notice's background colour, and of light ones."""
    dump = subprocess.run(["xwd", "-root", "-silent"], env=png_source_env, stdout=subprocess.PIPE,
                          timeout=20, check=True).stdout
    width, height, pixels = run_bench.decode_xwd(dump)
    run_bench.save_screenshot(png_source_env, path)
    total = width * height
    background = light = 0
    for at in range(0, len(pixels), 3):
        r, g, b = pixels[at], pixels[at + 1], pixels[at + 2]
        if (r, g, b) == NOTICE_BACKGROUND:
            background += 1
        elif r > 200 and g > 200 and b > 200:
            light += 1
    return background / total, light / total


def remove_packages(tree, *packages):
    """Removes packages as a user might, with what still depends on them left in place."""
    tree.chroot(["dpkg", "--remove", "--force-depends"] + list(packages), stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)


def notice_check(tree, work, name, display_env):
    """The standalone runs on and shows its message in place of the page."""
    home = work / name / "home"
    (home / ".config").mkdir(parents=True, exist_ok=True)
    env = dict(display_env, HOME=str(home), LOOMWAVE_WEBUI_URL="http://127.0.0.1:9", DBUS_SESSION_BUS_ADDRESS="disabled:")
    with open(work / name / "program.log", "wb") as output:
        program = subprocess.Popen(["chroot", str(tree.path), "/usr/bin/loomwave-beta"], env=env,
                                   stdout=output, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        time.sleep(10)
        running = program.poll() is None
        background, light = count_pixels(display_env, work / f"{name}.png") if running else (0, 0)
    finally:
        if program.poll() is None:
            os.killpg(program.pid, signal.SIGTERM)
            try:
                program.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(program.pid, signal.SIGKILL)
                program.wait()

    # The window is about 992 x 840 of the 1280 x 1024 screen: its notice fills most of it,
    # with light text on it.
    passed = running and background > 0.3 and light > 0.001
    return passed, f"{'running' if running else 'ended'}, notice {background:.0%} of the screen, text {light:.2%}"


def main():
    parser = argparse.ArgumentParser(description="The package in a minimal Debian 12 tree.")
    parser.add_argument("--package", required=True, type=Path)
    parser.add_argument("--box-host", required=True, type=Path)
    parser.add_argument("--juce-js", required=True, type=Path)
    parser.add_argument("--work", required=True, type=Path)
    args = parser.parse_args()

    if os.geteuid() != 0:
        log("needs root (debootstrap, mount and chroot): run it with sudo")
        return 1

    started = time.monotonic()
    make_pristine()
    work = args.work.resolve()
    tree_path = work / "root"
    bench = work / "bench"

    if tree_path.exists():
        for line in Path("/proc/mounts").read_text().splitlines():
            point = line.split()[1].replace("\\040", " ")
            if point.startswith(str(tree_path) + "/"):
                subprocess.run(["umount", "-l", point], check=False)
        shutil.rmtree(tree_path)
    bench.mkdir(parents=True, exist_ok=True)
    ARCHIVES.mkdir(parents=True, exist_ok=True)

    run(["cp", "-a", "--reflink=auto", str(PRISTINE), str(tree_path)])
    log(f"tree copied ({time.monotonic() - started:.0f} s)")

    display_env = dict(os.environ)
    results = []
    binds = [(ARCHIVES, Path("/var/cache/apt/archives")), (bench, bench)]

    with Tree(tree_path, binds) as tree:
        installed = install_package(tree, args.package)
        dev = [p for p in installed if p.endswith("-dev")] + [p for p in ("gcc", "g++", "make") if p in installed]
        results.append(("package installed with what it declares, no -dev package or compiler",
                        "loomwave-beta" in installed and not dev,
                        f"{len(installed)} packages in the tree" + (f"; unexpected: {', '.join(dev)}" if dev else "")))

        host_folder = tree_path / "opt" / "loomwave-box"
        host_folder.mkdir(parents=True, exist_ok=True)
        shutil.copy(args.box_host, host_folder / "LoomwaveBoxHost")

        ok, summary, _ = bench_check(tree, bench, "standalone", "/usr/bin/loomwave-beta", [], args.juce_js,
                                     False, display_env)
        results.append(("installed standalone on the workbench page", ok, summary))

        ok, summary, program_log = bench_check(tree, bench, "vst3", "/opt/loomwave-box/LoomwaveBoxHost",
                                               ["/usr/lib/vst3/Loomwave Beta.vst3"], args.juce_js, True, display_env)
        host_lines = [l for l in program_log.read_text(errors="replace").splitlines() if l.startswith("box host:")] \
            if program_log.is_file() else []
        audio = next((l for l in host_lines if " blocks, " in l), "box host: no audio report")
        audio_ok = re.search(r"audio (\d+) blocks, 0 changed", audio) is not None and not audio.startswith("box host: audio 0 ")
        results.append(("installed VST3 module in a VST3 host in the tree", ok and audio_ok,
                        f"{summary}; {audio.removeprefix('box host: ')}"))

        # A damaged WebKitGTK: its web process is gone.
        web_process = tree_path / "usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess"
        web_process.rename(web_process.with_name("WebKitWebProcess.away"))
        ok, summary = notice_check(tree, work, "broken-webkit", display_env)
        results.append(("standalone with a damaged WebKitGTK (no web process)", ok, summary))
        web_process.with_name("WebKitWebProcess.away").rename(web_process)

        # Another generation: WebKitGTK 4.0 (with libsoup 2.4) and no 4.1.
        tree.chroot(["apt-get", "install", "-y", "-q", "--no-install-recommends", "libwebkit2gtk-4.0-37"],
                    stdout=subprocess.DEVNULL)
        remove_packages(tree, "libwebkit2gtk-4.1-0", "libjavascriptcoregtk-4.1-0")
        ok, summary, _ = bench_check(tree, bench, "webkit-4.0", "/usr/bin/loomwave-beta", [], args.juce_js,
                                     False, display_env)
        results.append(("installed standalone with WebKitGTK 4.0 only", ok, summary))

        remove_packages(tree, "libwebkit2gtk-4.0-37", "libjavascriptcoregtk-4.0-18")
        ok, summary = notice_check(tree, work, "no-webkit", display_env)
        results.append(("standalone without WebKitGTK", ok, summary))

    failed = 0
    for what, ok, detail in results:
        print(f"{'ok' if ok else 'FAILED'}: {what}: {detail}", flush=True)
        failed += 0 if ok else 1
    print(f"box: {len(results) - failed} passed, {failed} failed in {time.monotonic() - started:.0f} s", flush=True)
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
