#!/usr/bin/env bash
# Fails when a C++ file differs from .clang-format. To fix: scripts/check-format.sh --fix
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

mapfile -t files < <(git ls-files '*.cpp' '*.h')

if [ "${1:-}" = "--fix" ]; then
    clang-format -i "${files[@]}"
    exit 0
fi

if ! clang-format --dry-run -Werror "${files[@]}"; then
    echo "format: files above differ from .clang-format (scripts/check-format.sh --fix formats them)" >&2
    exit 1
fi
echo "format: ${#files[@]} files ok"
