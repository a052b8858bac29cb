#!/usr/bin/env python3
"""The LV2 bundle as lilv (Debian's lilv-utils) reads it.

    lv2_describe.py --lv2 "<...>/Loomwave Beta.lv2" --work DIR

lv2ls and lv2info are run with LV2_PATH naming a folder that holds only this bundle,
so that another copy of the plug-in on the machine cannot answer in its place.
Checks: the plug-in's URI is the only one in the bundle; the binary and the bundle are
the ones given; its audio ports are two inputs and two outputs, left and right of an
input and an output group (stereo), with the expected symbols; it keeps its state
through the LV2 state interface; its editor is an X11 UI of the same bundle; the
extra ports are the control atom ports and the host-facing latency, free-wheeling and
enable ports.

Needs: lilv-utils, python3.
"""

import argparse
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostsupport as hs  # noqa: E402

URI = "https://www.loomwave.io/plugins/loomwave-beta"
LV2 = "http://lv2plug.in/ns/lv2core#"
PG = "http://lv2plug.in/ns/ext/port-groups#"
ATOM = "http://lv2plug.in/ns/ext/atom#"


def parse_ports(text):
    """Port index -> {"types": set, "symbol", "name", "group", "designation"} from lv2info's listing."""
    ports = {}
    current = None
    last_key = None
    for line in text.splitlines():
        match = re.match(r"^\tPort (\d+):$", line)
        if match:
            current = ports.setdefault(int(match.group(1)), {"types": set()})
            last_key = None
            continue
        if current is None:
            continue
        match = re.match(r"^\t\t(\w[\w ]*):\s+(\S.*)$", line)
        if match:
            last_key = match.group(1).strip().lower()
            value = match.group(2).strip()
        elif re.match(r"^\t\t\s+\S", line) and last_key:
            value = line.strip()
        else:
            continue
        if last_key == "type":
            current["types"].add(value)
        elif last_key in ("properties",):
            current.setdefault("properties", set()).add(value)
        else:
            current.setdefault(last_key, value)
    return ports


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--lv2", required=True, help="the LV2 bundle")
    parser.add_argument("--work", required=True, help="a folder for the run (emptied first)")
    args = parser.parse_args()

    checks = hs.Checks("lv2_describe")
    for tool in ("lv2info", "lv2ls"):
        if shutil.which(tool) is None:
            hs.fail_early(f"{tool} is missing (Debian package lilv-utils)")

    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    bundle_dir = os.path.join(work, "lv2")
    os.makedirs(bundle_dir)
    bundle = os.path.realpath(args.lv2)
    os.symlink(bundle, os.path.join(bundle_dir, os.path.basename(bundle)))
    env = hs.private_env(work, {"LV2_PATH": bundle_dir})

    status, listing, _ = hs.run_logged(["lv2ls"], env, os.path.join(work, "lv2ls.log"), 60)
    uris = [line.strip() for line in listing.splitlines() if re.match(r"^\w+:", line.strip())]
    checks.check(status == 0 and uris == [URI], "lv2ls finds exactly the plug-in's URI in the bundle",
                 ", ".join(uris) or listing.strip()[:200])

    status, info, _ = hs.run_logged(["lv2info", URI], env, os.path.join(work, "lv2info.log"), 60)
    checks.check(status == 0 and info.lstrip().startswith(URI), "lv2info describes the plug-in by its URI",
                 f"exit {status}")

    fields = {}
    for line in info.splitlines():
        match = re.match(r"^\t(\w[\w ]*?):\s+(\S.*)$", line)
        if match:
            fields.setdefault(match.group(1), match.group(2).strip())
    checks.check(fields.get("Name") == "Loomwave Beta", "its name is Loomwave Beta", fields.get("Name", "-"))
    checks.check(fields.get("Class") == "Plugin", "its class is a plain plug-in (an effect, no instrument)",
                 fields.get("Class", "-"))
    expected_bundle = "file://" + bundle_dir.replace(" ", "%20") + "/" + os.path.basename(bundle).replace(" ", "%20") + "/"
    checks.check(fields.get("Bundle") == expected_bundle, "the bundle is the one given", fields.get("Bundle", "-"))
    checks.check(fields.get("Binary", "").startswith(expected_bundle) and fields.get("Binary", "").endswith(".so"),
                 "its binary is a shared library inside the bundle", fields.get("Binary", "-"))
    checks.check("http://lv2plug.in/ns/ext/state#interface" in info,
                 "it keeps its state through the LV2 state interface")
    ui = re.search(r"UIs:\s*\n\t\t(\S+)\s*\n\t\t\tClass:\s+(\S+)\s*\n\t\t\tBinary:\s+(\S+)", info)
    checks.check(ui is not None and ui.group(2) == "http://lv2plug.in/ns/extensions/ui#X11UI"
                 and ui.group(3).startswith(expected_bundle), "its editor is an X11 UI in the same bundle",
                 " ".join(ui.groups()) if ui else "no UI listed")

    ports = parse_ports(info)
    audio = {i: p for i, p in ports.items() if LV2 + "AudioPort" in p["types"]}
    inputs = sorted(i for i, p in audio.items() if LV2 + "InputPort" in p["types"])
    outputs = sorted(i for i, p in audio.items() if LV2 + "OutputPort" in p["types"])
    checks.check(len(inputs) == 2 and len(outputs) == 2, "two audio inputs and two audio outputs",
                 f"inputs {inputs}, outputs {outputs}")
    symbols = [audio[i].get("symbol") for i in inputs + outputs]
    checks.check(symbols == ["audio_in_1", "audio_in_2", "audio_out_1", "audio_out_2"],
                 "the audio ports' symbols", ", ".join(str(s) for s in symbols))
    for label, group in (("inputs", inputs), ("outputs", outputs)):
        designations = [audio[i].get("designation") for i in group]
        groups = {audio[i].get("group") for i in group}
        checks.check(designations == [PG + "left", PG + "right"] and len(groups) == 1 and None not in groups,
                     f"the audio {label} are the left and right of one port group (stereo)",
                     f"{designations} in {sorted(str(g) for g in groups)}")

    others = {i: p for i, p in ports.items() if i not in audio}
    atoms = sorted(p.get("symbol") for p in others.values() if ATOM + "AtomPort" in p["types"])
    controls = sorted(p.get("symbol") for p in others.values() if LV2 + "ControlPort" in p["types"])
    checks.check(atoms == ["in", "out"], "the other ports: one atom input and one atom output (messages, time)",
                 ", ".join(str(a) for a in atoms))
    checks.check(controls == ["enabled", "freeWheeling", "latency"],
                 "the control ports are the host's: latency, free-wheeling and enable", ", ".join(map(str, controls)))
    latency = next((p for p in others.values() if p.get("symbol") == "latency"), {})
    checks.check(LV2 + "OutputPort" in latency.get("types", set()) and latency.get("designation") == LV2 + "latency",
                 "the latency port is an output designated as the plug-in's latency")
    checks.check(len(ports) == 9, "nine ports in all", str(len(ports)))
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
