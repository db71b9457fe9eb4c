#!/usr/bin/env bash
# bench_render with a photo folder that lacks its sample photos: it must end
# with status 1, name the folder and KESTROVA_PHOTOS_DIR, and remove the
# temporary folder it made.
set -euo pipefail
bench=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp" "$work/photos"
status=0
TMPDIR="$work/tmp" KESTROVA_PHOTOS_DIR="$work/photos" "$bench" >"$work/out" 2>&1 || status=$?
fail() { echo "FAILED: $*"; cat "$work/out"; exit 1; }
[ "$status" -eq 1 ] || fail "ended with $status"
grep -qF "cannot open the sample photo $work/photos/rhythm-3840x2400.jpg" "$work/out" || fail "the photo is not named"
grep -qF "KESTROVA_PHOTOS_DIR" "$work/out" || fail "the setting is not named"
[ -z "$(ls -A "$work/tmp")" ] || fail "left behind: $(ls -A "$work/tmp")"
echo "bench_render without its photos: named the folder and the setting, left nothing behind"
