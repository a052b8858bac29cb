#!/usr/bin/env bash
# Builds (when needed) and starts the standalone program "Loomwave Beta".
# LOOMWAVE_WEBUI_URL=http://... scripts/run.sh shows another web UI origin.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

scripts/build.sh >&2
exec "build/LoomwaveBeta_artefacts/RelWithDebInfo/Standalone/Loomwave Beta" "$@"
