#!/usr/bin/env python3
"""Prepares the standalone program's saved files for a workbench session.

  seed_state.py --settings FILE --server-url ORIGIN --task-id ID [--unmute-input] [--jack]
      Writes the plug-in state into the standalone's settings file, so that the
      program starts like a host reopening a project that was saved a moment ago
      while a generation task was being followed: the service address is ORIGIN
      and task ID is resumed. The page's workspace text of an earlier session is
      kept, and so are the other keys of an existing settings file.
      --unmute-input also turns off the wrapper's input muting, so capture hears
      the input; --jack makes the program use the JACK server's "system" ports.

  seed_state.py --credentials FILE --username U --password P
      Writes the plug-in's credentials file (the older layout that still holds
      the password; the plug-in moves the password into the system's credential
      store when it can).

Both forms may be given in one call. On Linux the settings file is
"~/.config/Loomwave Beta.settings" and the credentials file
"~/.config/Loomwave/credentials.json".
"""

import argparse
import json
import os
import struct
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
from pathlib import Path

# JUCE's MemoryBlock::toBase64Encoding alphabet: not standard base64.
JUCE_BASE64_CHARS = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"

# juce::var stream markers
VAR_INT, VAR_STRING, VAR_INT64 = 1, 5, 6


def compressed_int(value):
    """OutputStream::writeCompressedInt: a length byte (top bit = negative), then little-endian bytes."""
    magnitude = abs(value)
    data = magnitude.to_bytes((magnitude.bit_length() + 7) // 8, "little")
    return bytes([len(data) | (0x80 if value < 0 else 0)]) + data


def stream_string(text):
    """OutputStream::writeString: UTF-8 with a terminating zero."""
    return text.encode("utf-8") + b"\0"


def stream_var(value):
    """var::writeToStream for the three kinds the state uses: (kind, value) pairs."""
    kind, content = value
    if kind == "int":
        payload = bytes([VAR_INT]) + struct.pack("<i", content)
    elif kind == "int64":
        payload = bytes([VAR_INT64]) + struct.pack("<q", content)
    else:
        payload = bytes([VAR_STRING]) + stream_string(content)
    return compressed_int(len(payload)) + payload


def value_tree(type_name, properties):
    """ValueTree::writeToStream of a tree without children."""
    out = stream_string(type_name) + compressed_int(len(properties))
    for name, value in properties:
        out += stream_string(name) + stream_var(value)
    return out + compressed_int(0)


def juce_base64(data):
    """MemoryBlock::toBase64Encoding: "<size>." then 6-bit groups read from the little-endian bit stream."""
    bits = int.from_bytes(data, "little")
    count = (len(data) * 8 + 5) // 6
    return f"{len(data)}." + "".join(JUCE_BASE64_CHARS[(bits >> (6 * i)) & 63] for i in range(count))


def read_compressed_int(data, at):
    """InputStream::readCompressedInt; returns the value and the position after it."""
    size = data[at] & 0x7F
    value = int.from_bytes(data[at + 1:at + 1 + size], "little")
    return (-value if data[at] & 0x80 else value), at + 1 + size


def read_string(data, at):
    end = data.index(b"\0", at)
    return data[at:end].decode("utf-8", "replace"), end + 1


def saved_workspace(encoded):
    """The "workspaceState" text of a state document in JUCE's base64, or "" when there is none."""
    try:
        size, _, chars = encoded.partition(".")
        bits = sum(JUCE_BASE64_CHARS.index(c) << (6 * i) for i, c in enumerate(chars))
        data = (bits & ((1 << (8 * int(size))) - 1)).to_bytes(int(size), "little")
        type_name, at = read_string(data, 0)
        count, at = read_compressed_int(data, at)
        for _ in range(count if type_name == "VelmoGen" else 0):
            name, at = read_string(data, at)
            length, at = read_compressed_int(data, at)
            payload = data[at:at + length]
            at += length
            if name == "workspaceState" and payload[:1] == bytes([VAR_STRING]):
                return payload[1:].split(b"\0", 1)[0].decode("utf-8", "replace")
    except (ValueError, IndexError):
        pass
    return ""


def plugin_state(server_url, task_id, workspace=""):
    """The "VelmoGen" state document of a project saved now while task_id was followed."""
    return value_tree("VelmoGen", [
        ("schemaVersion", ("int", 2)),
        ("serverUrl", ("string", server_url)),
        ("workspaceState", ("string", workspace)),
        ("pendingTaskId", ("string", task_id)),
        ("pendingPollType", ("string", "")),
        ("pendingSavedAt", ("int64", int(time.time() * 1000))),
        ("selectedTrack", ("int", 0)),
    ])


def replace_file(path, data, private=False):
    """Writes data to path through a temporary file in the same folder."""
    path.parent.mkdir(parents=True, exist_ok=True)
    handle, temporary = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.")
    try:
        with os.fdopen(handle, "wb") as out:
            out.write(data)
        if not private:
            os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def read_settings(path):
    """The root of a JUCE PropertiesFile in XML form (a new one when the file is missing)."""
    root = ET.parse(path).getroot() if path.exists() else ET.Element("PROPERTIES")
    if root.tag != "PROPERTIES":
        raise ValueError(f"{path} is not a JUCE properties file")
    return root


def write_settings(path, values):
    """Sets keys of a JUCE PropertiesFile in XML form, keeping every other key. A value
    that is an XML element is stored as the key's child, as JUCE stores XML values."""
    root = read_settings(path)
    entries = {element.get("name"): element for element in root.findall("VALUE")}
    for name, value in values.items():
        element = entries.get(name)
        if element is None:
            element = ET.SubElement(root, "VALUE", name=name)
        for child in list(element):
            element.remove(child)
        if isinstance(value, ET.Element):
            element.attrib.pop("val", None)
            element.append(value)
        else:
            element.set("val", value)
    ET.indent(root)
    text = '<?xml version="1.0" encoding="UTF-8"?>\n\n' + ET.tostring(root, encoding="unicode") + "\n"
    replace_file(path, text.encode("utf-8"))


def write_credentials(path, username, password):
    """The credentials file as the plug-in writes it: JUCE's multi-line JSON, CRLF line ends."""
    text = "{\r\n  \"username\": %s,\r\n  \"password\": %s\r\n}" % (
        json.dumps(username, ensure_ascii=False), json.dumps(password, ensure_ascii=False))
    replace_file(path, text.encode("utf-8"), private=True)


def main():
    parser = argparse.ArgumentParser(description="Prepares the standalone's saved state for the workbench.")
    parser.add_argument("--settings", type=Path, help="the standalone's settings file")
    parser.add_argument("--server-url", help="service address stored in the plug-in state")
    parser.add_argument("--task-id", help="the task the restored state is following")
    parser.add_argument("--unmute-input", action="store_true", help="turn off the standalone's input muting")
    parser.add_argument("--jack", action="store_true", help="use the JACK server's system ports for audio")
    parser.add_argument("--credentials", type=Path, help="the plug-in's credentials file")
    parser.add_argument("--username")
    parser.add_argument("--password")
    args = parser.parse_args()

    if args.settings is None and args.credentials is None:
        parser.error("give --settings, --credentials or both")
    if args.settings is not None and not (args.server_url and args.task_id):
        parser.error("--settings needs --server-url and --task-id")
    if args.credentials is not None and not (args.username and args.password):
        parser.error("--credentials needs --username and --password")

    if args.settings is not None:
        try:
            earlier = {e.get("name"): e.get("val", "") for e in read_settings(args.settings).findall("VALUE")}
            workspace = saved_workspace(earlier.get("filterState", ""))
            values = {"filterState": juce_base64(plugin_state(args.server_url, args.task_id, workspace))}
            if args.unmute_input:
                values["shouldMuteInput"] = "0"
            if args.jack:
                values["audioSetup"] = ET.Element("DEVICESETUP", {
                    "deviceType": "JACK", "audioOutputDeviceName": "system", "audioInputDeviceName": "system",
                    "audioDeviceRate": "48000.0", "audioDeviceBufferSize": "1024",
                    "audioDeviceInChans": "11", "audioDeviceOutChans": "11"})
            write_settings(args.settings, values)
        except (ET.ParseError, ValueError) as error:
            sys.exit(f"seed_state.py: cannot update {args.settings}: {error}")

    if args.credentials is not None:
        write_credentials(args.credentials, args.username, args.password)


if __name__ == "__main__":
    main()
