#!/usr/bin/env bash
# The README's usage block (the first fenced block after "### The command line") is what
# `vorlent help` prints, byte for byte.
#   readme_usage_test.sh <vorlent> <README.md>
set -uo pipefail
vorlent=${1:?usage: readme_usage_test.sh <vorlent> <README.md>}
readme=${2:?usage: readme_usage_test.sh <vorlent> <README.md>}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

awk '/^### The command line$/ { section = 1; next }
     section && /^```/ { if (inside) exit; inside = 1; next }
     inside { print }' "$readme" >"$work/readme"
[[ -s $work/readme ]] || { echo "FAIL: no usage block after '### The command line' in $readme"; exit 1; }
"$vorlent" help >"$work/help" || { echo "FAIL: $vorlent help exited with $?"; exit 1; }
if ! cmp -s "$work/readme" "$work/help"; then
    echo "FAIL: the README's usage block is not what 'vorlent help' prints (- README, + help):"
    diff -u "$work/readme" "$work/help" | tail -n +3
    exit 1
fi
echo "ok: the README's usage block is 'vorlent help'"
