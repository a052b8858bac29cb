"""Helpers shared by the scripts that run the plug-in in real hosts (jalv, Ardour).

Everything here uses Python's standard library only: the plug-in's state formats
(JUCE's base64 text, JUCE's binary ValueTree, a VST3 preset stream), the checks'
output, and processes started in groups of their own so that nothing outlives a run.
"""

import base64
import os
import signal
import socket
import struct
import subprocess
import sys
import time


# ----------------------------------------------------------------------------------
# Output: one line per check, and the exit status from the failures.

class Checks:
    def __init__(self, name):
        self.name = name
        self.failed = 0
        self.passed = 0
        self.started = time.monotonic()

    def check(self, ok, what, detail=""):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        suffix = f" ({detail})" if detail else ""
        print(f"{'PASS' if ok else 'FAIL'}: {what}{suffix}", flush=True)
        return ok

    def note(self, text):
        print(f"note: {text}", flush=True)

    def finish(self):
        elapsed = time.monotonic() - self.started
        print(f"{self.name}: {self.passed} passed, {self.failed} failed in {elapsed:.1f} s", flush=True)
        return 0 if self.failed == 0 and self.passed > 0 else 1


# ----------------------------------------------------------------------------------
# Processes: each started in a session of its own, so that the whole group (a host
# and the helpers it starts) can be ended by its id.

class Group:
    """A process started in its own session; ending it ends every process of the session."""

    def __init__(self, args, env, log_path, cwd=None):
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(args, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.pid = self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def members(self):
        """Ids of the processes still in the group (the session id is the leader's pid)."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat", "rb") as f:
                    fields = f.read().rsplit(b")", 1)[1].split()
                # fields[0] is the state; the session id is the fourth field after the name.
                if int(fields[4]) == self.pid and fields[0] != b"Z":
                    found.append(int(entry))
            except (OSError, IndexError, ValueError):
                continue
        return found

    def stop(self, grace=5.0):
        """Ends the group: SIGTERM, then SIGKILL after the grace period. Returns the exit status."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            if not self.members() and not self.alive():
                break
            try:
                os.killpg(self.pid, sig)
            except ProcessLookupError:
                pass
            deadline = time.monotonic() + grace
            while time.monotonic() < deadline and (self.alive() or self.members()):
                time.sleep(0.1)
        status = self.proc.poll()
        if status is None:
            status = self.wait(2)
        self.log.close()
        return status

    def output(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")


def run_logged(args, env, log_path, timeout, cwd=None):
    """Runs a command to its end (or its timeout) in a group of its own; returns (status, output)."""
    group = Group(args, env, log_path, cwd=cwd)
    status = group.wait(timeout)
    leftovers = group.members()
    if status is None or leftovers:
        group.stop()
    else:
        group.log.close()
    return status, group.output(), leftovers


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def private_env(work, extra=None):
    """An environment whose home, configuration, cache and temporary folders are under work."""
    home = os.path.join(work, "home")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "JACK_", "LV2_", "VST3_"))}
    env.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_RUNTIME_DIR": os.path.join(work, "runtime"),
        "TMPDIR": os.path.join(work, "tmp"),
        "DBUS_SESSION_BUS_ADDRESS": "disabled:",
        "NO_AT_BRIDGE": "1",
        "LANG": env.get("LANG", "C.UTF-8"),
    })
    for key in ("HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "TMPDIR"):
        os.makedirs(env[key], exist_ok=True)
    os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
    if extra:
        env.update(extra)
    return env


def leftover_helper_folders(home):
    """Folders the web view's helper leaves in the home folder (JUCE names them temp_*)."""
    found = []
    for root in (home, os.path.join(home, ".cache")):
        if os.path.isdir(root):
            found += [os.path.join(root, n) for n in os.listdir(root)
                      if n.startswith("temp_") and "juce" in n]
    return sorted(found)


# ----------------------------------------------------------------------------------
# JUCE's base64 text (MemoryBlock::toBase64Encoding): "<size>." then 6-bit groups
# taken from the data read as one little-endian number, in JUCE's own alphabet.

_JUCE_ALPHABET = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"


def juce_base64_decode(text):
    size_text, dot, body = text.strip().rstrip("\0").partition(".")
    if not dot or not size_text.isdigit():
        raise ValueError("not JUCE base64 text")
    size = int(size_text)
    number = 0
    for i, c in enumerate(body):
        number |= _JUCE_ALPHABET.index(c) << (6 * i)
    return (number & ((1 << (8 * size)) - 1)).to_bytes(size, "little")


def juce_base64_encode(data):
    number = int.from_bytes(data, "little")
    count = (len(data) * 8 + 5) // 6
    return f"{len(data)}." + "".join(_JUCE_ALPHABET[(number >> (6 * i)) & 63] for i in range(count))


# ----------------------------------------------------------------------------------
# JUCE's binary ValueTree (ValueTree::writeToStream). Property values are kept as
# their raw bytes so that a tree read and written again is the same, byte for byte.

VAR_INT, VAR_TRUE, VAR_FALSE, VAR_DOUBLE, VAR_STRING, VAR_INT64 = 1, 2, 3, 4, 5, 6


def _read_compressed_int(data, pos):
    head = data[pos]
    count = head & 0x7f
    if count > 4:
        raise ValueError("bad compressed int")
    value = int.from_bytes(data[pos + 1:pos + 1 + count], "little")
    return (-value if head & 0x80 else value), pos + 1 + count


def _write_compressed_int(value):
    magnitude = abs(value)
    body = b""
    while magnitude:
        body += bytes([magnitude & 0xff])
        magnitude >>= 8
    return bytes([len(body) | (0x80 if value < 0 else 0)]) + body


def _read_cstring(data, pos):
    end = data.index(b"\0", pos)
    return data[pos:end].decode("utf-8"), end + 1


class Tree:
    def __init__(self, type_name, properties=None, children=None):
        self.type = type_name
        self.properties = properties if properties is not None else []   # [name, marker, raw bytes]
        self.children = children if children is not None else []

    def get(self, name):
        for key, marker, raw in self.properties:
            if key == name:
                if marker == VAR_STRING:
                    return raw[:-1].decode("utf-8") if raw.endswith(b"\0") else raw.decode("utf-8")
                if marker == VAR_INT:
                    return struct.unpack("<i", raw)[0]
                if marker == VAR_INT64:
                    return struct.unpack("<q", raw)[0]
                if marker == VAR_DOUBLE:
                    return struct.unpack("<d", raw)[0]
                if marker in (VAR_TRUE, VAR_FALSE):
                    return marker == VAR_TRUE
                return raw
        return None

    def set_text(self, name, text):
        raw = text.encode("utf-8") + b"\0"
        for entry in self.properties:
            if entry[0] == name:
                entry[1], entry[2] = VAR_STRING, raw
                return
        self.properties.append([name, VAR_STRING, raw])

    def to_bytes(self):
        out = self.type.encode("utf-8") + b"\0" + _write_compressed_int(len(self.properties))
        for key, marker, raw in self.properties:
            out += key.encode("utf-8") + b"\0" + _write_compressed_int(len(raw) + 1) + bytes([marker]) + raw
        out += _write_compressed_int(len(self.children))
        for child in self.children:
            out += child.to_bytes()
        return out

    def set_value(self, name, marker, raw):
        for entry in self.properties:
            if entry[0] == name:
                entry[1], entry[2] = marker, raw
                return
        self.properties.append([name, marker, raw])

    def describe(self):
        return {key: self.get(key) for key, _, _ in self.properties}


def text_value(text):
    return VAR_STRING, text.encode("utf-8") + b"\0"


def int_value(number):
    return VAR_INT, struct.pack("<i", number)


def double_value(number):
    return VAR_DOUBLE, struct.pack("<d", number)


def read_tree(data, pos=0):
    """Reads one tree from data at pos; returns (tree, position after it)."""
    type_name, pos = _read_cstring(data, pos)
    if not type_name:
        raise ValueError("empty tree type")
    count, pos = _read_compressed_int(data, pos)
    properties = []
    for _ in range(count):
        key, pos = _read_cstring(data, pos)
        size, pos = _read_compressed_int(data, pos)
        if size < 1:
            raise ValueError("bad property size")
        marker = data[pos]
        properties.append([key, marker, bytes(data[pos + 1:pos + size])])
        pos += size
    count, pos = _read_compressed_int(data, pos)
    children = []
    for _ in range(count):
        child, pos = read_tree(data, pos)
        children.append(child)
    return Tree(type_name, properties, children), pos


# ----------------------------------------------------------------------------------
# A VST3 preset stream ("VST3", version, class id, offset of the chunk list, the
# chunks, then "List" with an id, offset and size per chunk), as Ardour keeps a
# VST3 plug-in's state in the session file (base64 in <chunk>).

def read_vst3_preset(data):
    if data[:4] != b"VST3":
        raise ValueError("not a VST3 preset stream")
    version = struct.unpack("<i", data[4:8])[0]
    class_id = data[8:40].decode("ascii")
    list_offset = struct.unpack("<q", data[40:48])[0]
    if data[list_offset:list_offset + 4] != b"List":
        raise ValueError("no chunk list")
    count = struct.unpack("<i", data[list_offset + 4:list_offset + 8])[0]
    chunks = []
    for i in range(count):
        entry = list_offset + 8 + i * 20
        chunk_id = data[entry:entry + 4].decode("ascii")
        offset, size = struct.unpack("<qq", data[entry + 4:entry + 20])
        chunks.append((chunk_id, bytes(data[offset:offset + size])))
    return version, class_id, chunks


def write_vst3_preset(version, class_id, chunks):
    body = b""
    entries = []
    for chunk_id, content in chunks:
        entries.append((chunk_id, 48 + len(body), len(content)))
        body += content
    list_offset = 48 + len(body)
    out = b"VST3" + struct.pack("<i", version) + class_id.encode("ascii") + struct.pack("<q", list_offset) + body
    out += b"List" + struct.pack("<i", len(entries))
    for chunk_id, offset, size in entries:
        out += chunk_id.encode("ascii") + struct.pack("<qq", offset, size)
    return out


def b64decode(text):
    return base64.b64decode("".join(text.split()))


def b64encode(data):
    return base64.b64encode(data).decode("ascii")


def fail_early(message):
    print(f"FAIL: {message}", flush=True)
    sys.exit(1)
