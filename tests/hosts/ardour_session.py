#!/usr/bin/env python3
"""The plug-in in Ardour 7's headless Lua session (Debian's ardour package).

    ardour_session.py --lv2 "<...>/Loomwave Beta.lv2" [--vst3 "<...>/Loomwave Beta.vst3"] --work DIR

First process (ardour7-lua): a new session on Ardour's dummy audio engine with one
track per plug-in format and a control track. On each track a Lua DSP source writes a
known stereo pattern, the plug-in processes it, and a Lua DSP check right after it
compares every sample with the pattern; the control track has a processor that halves
the signal in place of the plug-in, so that the check is seen to catch a change. The
session is saved.

Between the processes the saved plug-in states are replaced by a state document of
our own (a workspace text, an instance id, a detected tempo, a selected track and a
carried text): in the LV2 state file Ardour keeps per plug-in (the JUCE key
"<plug-in URI>:StateString", JUCE's base64 of the binary ValueTree) and in the
session file's VST3 <chunk> (a VST3 preset stream whose "Comp" chunk is the
component's state, the same ValueTree followed by JUCE's private data).

Second process (ardour7-lua again): the session is loaded, the plug-ins must be on
their tracks and pass the pattern unchanged again, and the session is saved; the
state each plug-in hands Ardour then must be the document that was put there.

Needs: ardour (ardour7-lua, ardour-vst3-scanner, Lua DSP), python3. No X display.
"""

import argparse
import os
import re
import shutil
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostsupport as hs  # noqa: E402

LV2_URI = "https://www.loomwave.io/plugins/loomwave-beta"
STATE_KEY = LV2_URI + ":StateString"
ARDOUR_LUA = "/usr/bin/ardour7-lua"
VST3_SCANNER = "/usr/lib/ardour7/ardour-vst3-scanner"
SESSION_NAME = "hosts"
RUN_SECONDS = 2
MIN_CHECKED = 48000  # one second at the dummy engine's rate

# The pattern: channel 1 a ramp over 65536 samples, channel 2 a hash of the same
# position; every value is a multiple of 1/32768, exact in a float. The check finds its
# place in the pattern from its first sample, so the two processors need not start in
# the same cycle.
PATTERN_LUA = """
local function pattern (k, c)
  local m = k % 65536
  if c == 1 then return (m - 32768) / 32768 end
  local h = (m * 1103515245 + 12345) % 2147483648
  return ((h % 65536) - 32768) / 32768
end
"""

DSP_SCRIPTS = {
    "loomwave_pattern_source.lua": """
ardour { ["type"] = "dsp", name = "Loomwave Pattern Source", category = "Utility", license = "MIT",
         author = "Loomwave tests", description = "Writes a known stereo pattern" }
function dsp_ioconfig () return { { audio_in = 2, audio_out = 2 } } end
""" + PATTERN_LUA + """
local pos = 0
function dsp_run (ins, outs, n_samples)
  for c = 1, #outs do
    local a = outs[c]:array ()
    for s = 1, n_samples do a[s] = pattern (pos + s - 1, c) end
  end
  pos = pos + n_samples
end
""",
    "loomwave_pattern_check.lua": """
ardour { ["type"] = "dsp", name = "Loomwave Pattern Check", category = "Utility", license = "MIT",
         author = "Loomwave tests", description = "Compares its input with the known pattern" }
function dsp_ioconfig () return { { audio_in = 2, audio_out = 2 } } end
""" + PATTERN_LUA + """
local pos = nil
function dsp_init (rate)
  self:shmem ():allocate (4)
  self:shmem ():clear ()
end
function dsp_run (ins, outs, n_samples)
  local shm = self:shmem ():to_int (0):array ()
  if pos == nil then pos = math.floor (ins[1]:array ()[1] * 32768 + 0.5) + 32768 end
  local bad = 0
  for c = 1, 2 do
    local a = ins[c]:array ()
    for s = 1, n_samples do
      if a[s] ~= pattern (pos + s - 1, c) then bad = bad + 1 end
    end
  end
  pos = pos + n_samples
  shm[1] = shm[1] + n_samples
  shm[2] = shm[2] + bad
end
""",
    "loomwave_half_gain.lua": """
ardour { ["type"] = "dsp", name = "Loomwave Half Gain", category = "Utility", license = "MIT",
         author = "Loomwave tests", description = "Halves the signal" }
function dsp_ioconfig () return { { audio_in = 2, audio_out = 2 } } end
function dsp_run (ins, outs, n_samples)
  for c = 1, #outs do
    ARDOUR.DSP.copy_vector (outs[c], ins[c], n_samples)
    ARDOUR.DSP.apply_gain_to_buffer (outs[c], n_samples, 0.5)
  end
end
""",
}

LUA_COMMON = """
local function result (...) print ("RESULT\t" .. table.concat ({...}, "\t")) end

local function start_engine ()
  AudioEngine:set_backend ("None (Dummy)", "", "")
  local rv = AudioEngine:start (false)
  result ("engine", tostring (rv == 0 and AudioEngine:running ()))
end

local function chain_of (track)
  local names = {}
  local i = 0
  while true do
    local p = track:nth_processor (i)
    if p:isnil () then break end
    names[#names + 1] = p:display_name ()
    i = i + 1
  end
  return table.concat (names, "|")
end

local function find_processor (track, name)
  local i = 0
  while true do
    local p = track:nth_processor (i)
    if p:isnil () then return nil end
    if p:display_name () == name then return p end
    i = i + 1
  end
end

local function report_checks (tracks)
  ARDOUR.LuaAPI.usleep (%(run_us)d)
  for _, name in ipairs (tracks) do
    local track = Session:route_by_name (name)
    local check = (not track:isnil ()) and find_processor (track, "Loomwave Pattern Check") or nil
    if check == nil then
      result ("audio", name, "-1", "-1")
    else
      local shm = check:to_insert ():plugin (0):to_luaproc ():shmem ():to_int (0):array ()
      result ("audio", name, tostring (shm[1]), tostring (shm[2]))
    end
  end
end
"""

CREATE_LUA = LUA_COMMON + """
start_engine ()
local s = create_session (%(dir)s, %(name)s, 48000)
result ("session", tostring (s ~= nil))

local function add_chain (name, middle)
  local tl = Session:new_audio_track (2, 2, nil, 1, name, ARDOUR.PresentationInfo.max_order,
                                      ARDOUR.TrackMode.Normal, true)
  local track = tl:front ()
  if track:name () ~= name then track:set_name (name) end
  local src = ARDOUR.LuaAPI.new_luaproc (Session, "Loomwave Pattern Source")
  local chk = ARDOUR.LuaAPI.new_luaproc (Session, "Loomwave Pattern Check")
  track:add_processor_by_index (src, 0, nil, true)
  if not middle:isnil () then track:add_processor_by_index (middle, 1, nil, true) end
  track:add_processor_by_index (chk, 2, nil, true)
  result ("chain", name, chain_of (track))
end

local tracks = { "LV2", "Halved" }
local lv2 = ARDOUR.LuaAPI.new_plugin (Session, %(uri)s, ARDOUR.PluginType.LV2, "")
result ("instantiated", "LV2", tostring (not lv2:isnil ()))
add_chain ("LV2", lv2)
if %(vst3)s then
  local vst3 = ARDOUR.LuaAPI.new_plugin (Session, %(vst3_uid)s, ARDOUR.PluginType.VST3, "")
  result ("instantiated", "VST3", tostring (not vst3:isnil ()))
  add_chain ("VST3", vst3)
  tracks[#tracks + 1] = "VST3"
end
add_chain ("Halved", ARDOUR.LuaAPI.new_luaproc (Session, "Loomwave Half Gain"))

report_checks (tracks)
Session:save_state ("", false, false, false, false, false)
result ("saved", "true")
close_session ()
result ("closed", "true")
"""

LOAD_LUA = LUA_COMMON + """
start_engine ()
local s = load_session (%(dir)s, %(name)s)
result ("session", tostring (s ~= nil))
local tracks = { "LV2", "Halved" }
if %(vst3)s then tracks[#tracks + 1] = "VST3" end
for _, name in ipairs (tracks) do
  local track = Session:route_by_name (name)
  result ("chain", name, track:isnil () and "-" or chain_of (track))
end
report_checks (tracks)
Session:save_state ("", false, false, false, false, false)
result ("saved", "true")
close_session ()
result ("closed", "true")
"""


def lua_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def parse_results(output):
    results = {}
    for line in output.splitlines():
        if line.startswith("RESULT\t"):
            parts = line.split("\t")
            key = tuple(parts[1:3]) if parts[1] in ("chain", "audio", "instantiated") else (parts[1],)
            results[key] = parts[3:] if len(key) == 2 else parts[2:]
    return results


def run_lua(name, text, env, work, checks, timeout=180):
    path = os.path.join(work, name + ".lua")
    with open(path, "w") as f:
        f.write(text)
    status, output, leftovers = hs.run_logged([ARDOUR_LUA, path], env, os.path.join(work, name + ".log"),
                                              timeout, cwd=work)
    checks.check(status == 0 and "Error:" not in output, f"{name}: ardour7-lua ran the script to its end",
                 f"exit {status}" + ("; " + next(line for line in output.splitlines() if "Error" in line)
                                     if "Error:" in output else ""))
    checks.check(not leftovers, f"{name}: no process of the run was left behind", f"left: {leftovers}")
    for line in output.splitlines():
        if re.search(r"\b(ERROR|CRITICAL|segfault|assert)", line, re.IGNORECASE):
            checks.note(f"{name} printed: {line.strip()[:200]}")
    return parse_results(output)


def check_run(label, results, formats, checks):
    checks.check(results.get(("engine",)) == ["true"], f"{label}: the dummy audio engine runs")
    checks.check(results.get(("session",)) == ["true"], f"{label}: the session is {'created' if label == 'first' else 'loaded'}")
    for fmt in formats:
        chain = (results.get(("chain", fmt)) or ["-"])[0].split("|")
        try:
            order_ok = chain.index("Loomwave Pattern Source") + 1 == chain.index("Loomwave Beta") \
                and chain.index("Loomwave Beta") + 1 == chain.index("Loomwave Pattern Check")
        except ValueError:
            order_ok = False
        checks.check(order_ok, f"{label}: the {fmt} plug-in sits between the pattern source and the check on its track",
                     "|".join(chain))
        checked, bad = [int(v) for v in results.get(("audio", fmt), ["-1", "-1"])]
        checks.check(checked >= MIN_CHECKED and bad == 0,
                     f"{label}: audio through the {fmt} plug-in is the input, sample for sample",
                     f"{checked} samples per channel compared, {bad} differ")
    checked, bad = [int(v) for v in results.get(("audio", "Halved"), ["-1", "-1"])]
    checks.check(checked >= MIN_CHECKED and bad > 0, f"{label}: the check catches a changed signal on the control track",
                 f"{checked} compared, {bad} differ")
    checks.check(results.get(("saved",)) == ["true"] and results.get(("closed",)) == ["true"],
                 f"{label}: the session is saved and closed")


# ----------------------------------------------------------------------------------
# The plug-ins' states in the saved session

def session_paths(work):
    folder = os.path.join(work, "session")
    return folder, os.path.join(folder, SESSION_NAME + ".ardour")


def find_processor(root, kind):
    for proc in root.iter("Processor"):
        if proc.get("type") == kind and proc.get("name") == "Loomwave Beta":
            return proc
    return None


def lv2_state_file(folder, root):
    proc = find_processor(root, "lv2")
    if proc is None or proc.find("lv2") is None:
        return None
    return os.path.join(folder, "plugins", proc.get("id"), proc.find("lv2").get("state-dir"), "state.ttl")


STATE_LITERAL = re.compile(r'(<' + re.escape(STATE_KEY) + r'>\s+")([^"]*)(")')


def read_lv2_state(folder, root):
    path = lv2_state_file(folder, root)
    if path is None or not os.path.exists(path):
        return None, path
    with open(path, encoding="utf-8") as f:
        match = STATE_LITERAL.search(f.read())
    return (hs.juce_base64_decode(match.group(2)) if match else None), path


def write_lv2_state(path, data):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    text, count = STATE_LITERAL.subn(lambda m: m.group(1) + hs.juce_base64_encode(data) + m.group(3), text)
    if count != 1:
        raise ValueError("no state literal in " + path)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def read_vst3_state(root):
    """(the component's state, the whole preset) of the VST3 plug-in in the session file."""
    proc = find_processor(root, "vst3")
    chunk = proc.find("vst3/chunk") if proc is not None else None
    if chunk is None or not chunk.text:
        return None, None
    preset = hs.read_vst3_preset(hs.b64decode(chunk.text))
    return dict(preset[2]).get("Comp"), preset


def edited_document(original, instance_id, workspace):
    """The plug-in's document with values of our own, its properties in the order the plug-in writes them."""
    tree, end = hs.read_tree(original)
    values = {
        "schemaVersion": tree.properties[0][1:] if tree.properties and tree.properties[0][0] == "schemaVersion"
        else list(hs.int_value(2)),
        "serverUrl": [hs.VAR_STRING, (tree.get("serverUrl") or "https://app.loomwave.io").encode() + b"\0"],
        "instanceId": list(hs.text_value(instance_id)),
        "workspaceState": list(hs.text_value(workspace)),
        "dawBpm": list(hs.double_value(120.0)),
        "detectedBpm": list(hs.double_value(97.5)),
        "selectedTrack": list(hs.int_value(1)),
        "detectedGenre": list(hs.text_value("ambient / drone")),
    }
    edited = hs.Tree(tree.type, [[k, v[0], v[1]] for k, v in values.items()], [])
    return edited.to_bytes(), original[end:]


def describe(document):
    try:
        tree, end = hs.read_tree(document)
        return tree.type, tree.describe(), [c.type for c in tree.children], end
    except (ValueError, IndexError, UnicodeDecodeError) as error:
        return "unreadable", str(error), [], 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--lv2", required=True, help="the LV2 bundle")
    parser.add_argument("--vst3", help="the VST3 bundle (optional)")
    parser.add_argument("--work", required=True, help="a folder for the run (emptied first)")
    args = parser.parse_args()

    checks = hs.Checks("ardour_session")
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    for tool in (ARDOUR_LUA, VST3_SCANNER):
        if not os.path.exists(tool):
            hs.fail_early(f"{tool} is missing (Debian package ardour)")

    plugin_dirs = {"lv2": os.path.join(work, "lv2"), "vst3": os.path.join(work, "vst3")}
    for d in plugin_dirs.values():
        os.makedirs(d)
    os.symlink(os.path.abspath(args.lv2), os.path.join(plugin_dirs["lv2"], os.path.basename(args.lv2.rstrip("/"))))
    env = hs.private_env(work, {"LV2_PATH": plugin_dirs["lv2"], "VST3_PATH": plugin_dirs["vst3"]})
    scripts = os.path.join(env["XDG_CONFIG_HOME"], "ardour7", "scripts")
    os.makedirs(scripts)
    for name, text in DSP_SCRIPTS.items():
        with open(os.path.join(scripts, name), "w") as f:
            f.write(text)

    formats = ["LV2"]
    vst3_uid = ""
    if args.vst3:
        bundle = os.path.join(plugin_dirs["vst3"], os.path.basename(args.vst3.rstrip("/")))
        os.symlink(os.path.abspath(args.vst3), bundle)
        scan_env = dict(env, LD_LIBRARY_PATH="/usr/lib/ardour7")
        status, output, _ = hs.run_logged([VST3_SCANNER, "-f", "-v", bundle], scan_env,
                                          os.path.join(work, "vst3-scan.log"), 120)
        match = re.search(r'VST3Info uid="([0-9A-F]{32})"', output)
        if checks.check(status == 0 and match is not None, "Ardour's VST3 scanner indexes the VST3 module",
                        f"exit {status}"):
            vst3_uid = match.group(1)
            formats.append("VST3")

    folder, session_file = session_paths(work)
    params = {"dir": lua_string(folder), "name": lua_string(SESSION_NAME), "uri": lua_string(LV2_URI),
              "vst3": "true" if vst3_uid else "false", "vst3_uid": lua_string(vst3_uid),
              "run_us": RUN_SECONDS * 1000000}

    # First process: create, process, save.
    results = run_lua("first", CREATE_LUA % params, env, work, checks)
    for fmt in formats:
        checks.check(results.get(("instantiated", fmt)) == ["true"], f"first: Ardour instantiates the {fmt} plug-in")
    check_run("first", results, formats, checks)
    if not os.path.exists(session_file):
        hs.fail_early("no session file was saved")

    root = ET.parse(session_file).getroot()
    lv2_saved, lv2_path = read_lv2_state(folder, root)
    kind, props, _, _ = describe(lv2_saved or b"")
    checks.check(lv2_saved is not None and kind == "VelmoGen" and props.get("schemaVersion") == 2,
                 "first: the LV2 plug-in's state is in the session, under the JUCE key, as a VelmoGen document",
                 f"{lv2_path}: {kind} {props}")

    # Our own document in place of each saved state.
    expected = {}
    if lv2_saved is not None:
        document, rest = edited_document(lv2_saved, "0c0ffee0-1111-4a2b-8c3d-4e5f60718293",
                                         "{\"note\":\"restored by ardour_session.py\",\"text\":\"caf\u00e9 \u6f22\u5b57\"}")
        write_lv2_state(lv2_path, document + rest)
        expected["LV2"] = document + rest
    if "VST3" in formats:
        component, preset = read_vst3_state(root)
        kind, props, _, end = describe(component or b"")
        checks.check(component is not None and kind == "VelmoGen", "first: the VST3 plug-in's state is in the session "
                     "file, a VST3 preset stream whose component chunk is a VelmoGen document", f"{kind} {props}")
        if component is not None:
            document, rest = edited_document(component, "0c0ffee0-2222-4a2b-8c3d-4e5f60718293",
                                             "{\"note\":\"restored into the VST3\"}")
            chunks = [(cid, document + rest if cid == "Comp" else data) for cid, data in preset[2]]
            encoded = hs.b64encode(hs.write_vst3_preset(preset[0], preset[1], chunks))
            text = open(session_file, encoding="utf-8").read()
            text, count = re.subn(r"(<Processor [^>]*type=\"vst3\"[^>]*>.*?<chunk>)[^<]*(</chunk>)",
                                  lambda m: m.group(1) + encoded + m.group(2), text, flags=re.S)
            with open(session_file, "w", encoding="utf-8") as f:
                f.write(text)
            expected["VST3"] = document + rest

    # Second process: load, process, save.
    results = run_lua("second", LOAD_LUA % params, env, work, checks)
    check_run("second", results, formats, checks)

    root = ET.parse(session_file).getroot()
    saved = {"LV2": read_lv2_state(folder, root)[0]}
    if "VST3" in formats:
        saved["VST3"] = read_vst3_state(root)[0]
    for fmt, document in expected.items():
        now = saved.get(fmt)
        same = now == document
        detail = "byte for byte" if same else f"put: {describe(document)[:2]} saved: {describe(now or b'')[:2]}"
        checks.check(same, f"second: the {fmt} plug-in hands Ardour back the state document restored into it", detail)

    leftovers = hs.leftover_helper_folders(env["HOME"])
    checks.check(not leftovers, "nothing of the web view's helper is left in the home folder", ", ".join(leftovers))
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
