#!/usr/bin/env bash
# The Debian package in a minimal Debian 12 tree (tests/box/box.py), on an X server of
# its own that takes clients without authentication, so that programs in the tree
# reach it through the bound X socket alone.
#
#   box-test.sh SOURCE_DIR BOX_HOST INDEX_JS
set -euo pipefail
source="$1" boxHost="$2" juceJs="$3"
cd "$source"

deb="$(scripts/package.sh | tail -n 1)"

asRoot() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

asRoot xvfb-run -a -s "-ac -screen 0 1280x1024x24" \
    python3 tests/box/box.py --package "$deb" --box-host "$boxHost" --juce-js "$juceJs" --work build/box
