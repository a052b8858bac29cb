#!/usr/bin/env bash
# Builds (when needed) and starts the standalone program "Loomwave Beta".
#
#   scripts/run.sh              the workbench: the program on a web UI and service stand-in
#                               of its own on 127.0.0.1, with folders of its own under
#                               build/bench; closing the window stops everything
#   scripts/run.sh --check      the same without anyone at the screen (Xvfb when there is
#                               no display): every native function runs once, one line each,
#                               then "N passed, N failed"; exit status 0 only when all passed
#   scripts/run.sh --check --faults
#                               the same after a round of the stand-in's fault modes (429,
#                               503, cut body, stall), a line each, in build/bench/faults
#   scripts/run.sh --webui URL  the program on another web UI origin, with the user's own
#                               folders ("default" is the vendor's origin)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

scripts/build.sh >&2
source scripts/build-env.sh >/dev/null

program="build/LoomwaveBeta_artefacts/RelWithDebInfo/Standalone/Loomwave Beta"
bench=(python3 bench/run_bench.py --standalone "$program"
       --juce-js "$juceDir/modules/juce_gui_extra/native/javascript/index.js" --dir build/bench)

needDisplay()
{
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
        echo "scripts/run.sh: there is no display to show the program on (scripts/run.sh --check runs it without one)" >&2
        exit 1
    fi
}

case "${1:-}" in
    "")
        needDisplay
        exec "${bench[@]}"
        ;;
    --check)
        check=(--check)
        case "${2:-}" in
            "") ;;
            --faults) check+=(--faults) ;;
            *) echo "usage: scripts/run.sh --check [--faults]" >&2; exit 2 ;;
        esac
        if [ -n "${DISPLAY:-}" ]; then
            exec "${bench[@]}" "${check[@]}"
        fi
        exec xvfb-run -a -s "-screen 0 1280x1024x24" "${bench[@]}" "${check[@]}"
        ;;
    --webui)
        [ $# -ge 2 ] || { echo "usage: scripts/run.sh --webui URL|default" >&2; exit 2; }
        needDisplay
        if [ "$2" = default ]; then
            unset LOOMWAVE_WEBUI_URL
        else
            export LOOMWAVE_WEBUI_URL="$2"
        fi
        exec "$program"
        ;;
    *)
        echo "usage: scripts/run.sh [--check [--faults] | --webui URL|default]" >&2
        exit 2
        ;;
esac
