#!/usr/bin/env bash
# kestrova-test-cupsd's command line and the answers a newcomer meets: --help
# answers, an unknown argument is refused with status 2, `add` with an
# unknown kind is refused (and makes no queue), and `output` says that each
# print replaces the file, or that there is no such queue.
set -euo pipefail
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; for f in "$work"/*; do echo "--- $f"; cat "$f"; done; exit 1; }

status=0
timeout 10 "$tool" --help >"$work/help" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "--help ended with $status"
[[ $(head -n1 "$work/help") == "Usage: kestrova-test-cupsd "* ]] || fail "--help gives no usage line"
for kind in pass media-empty offline failing-filter failing-backend; do
  grep -q -- " $kind " "$work/help" || fail "--help does not list the kind $kind"
done
grep -q 'each print replaces' "$work/help" || fail "--help does not say what the output file holds"

for arg in --bogus extra; do
  status=0
  timeout 10 "$tool" "$arg" </dev/null >"$work/bogus" 2>&1 || status=$?
  [ "$status" -eq 2 ] || fail "$arg ended with $status"
  grep -q -- "unknown argument: $arg" "$work/bogus" || fail "$arg is not named"
  if grep -q '^CUPS_SERVER=' "$work/bogus"; then fail "$arg started a scheduler"; fi
done

# One session: a queue of an unknown kind is refused and not made (pausing it
# then fails), one without a kind likewise; a passing queue is made, and
# `output` names its file and says each print replaces it; for a queue never
# made, or removed, it answers an error. Every answer is one line, also an
# error the CUPS tools wrote over several.
printf '%s\n' 'add Odd_A pas Odd printer' 'pause Odd_A' 'add Odd_B' 'pause Odd_B' \
  'add Good_A pass Good printer' 'output Good_A' 'add' 'output Odd_A' 'remove Good_A' 'output Good_A' \
  'output' >"$work/commands"
status=0
timeout 60 "$tool" <"$work/commands" >"$work/session" 2>"$work/session.err" || status=$?
[ "$status" -eq 0 ] || fail "the session ended with $status"
mapfile -t answers <"$work/session"
[[ ${answers[0]} == CUPS_SERVER=127.0.0.1:* ]] || fail "no CUPS_SERVER line first"
[ "${answers[1]}" = "error unknown kind pas: one of pass, media-empty, offline, failing-filter, failing-backend" ] ||
  fail "add with an unknown kind answered: ${answers[1]}"
[[ ${answers[2]} == error* ]] || fail "the queue of an unknown kind was made: ${answers[2]}"
[[ ${answers[3]} == "error unknown kind (none)"* ]] || fail "add without a kind answered: ${answers[3]}"
[[ ${answers[4]} == error* ]] || fail "the queue without a kind was made: ${answers[4]}"
[ "${answers[5]}" = ok ] || fail "add of a passing queue answered: ${answers[5]}"
[[ ${answers[6]} =~ ^ok\ /.*/Good_A\.out\ \(each\ print\ replaces\ this\ file:\ it\ holds\ the\ last\ print\ only\)$ ]] ||
  fail "output answered: ${answers[6]}"
[[ ${answers[7]} == "error add needs a queue and a kind"* ]] || fail "add alone answered: ${answers[7]}"
[ "${answers[8]}" = "error no queue Odd_A here: add it first (add <queue> <kind>)" ] ||
  fail "output of a queue never made answered: ${answers[8]}"
[ "${answers[9]}" = ok ] || fail "remove answered: ${answers[9]}"
[ "${answers[10]}" = "error no queue Good_A here: add it first (add <queue> <kind>)" ] ||
  fail "output of a removed queue answered: ${answers[10]}"
[[ ${answers[11]} == "error no queue (none) here"* ]] || fail "output alone answered: ${answers[11]}"
[ "${#answers[@]}" -eq 12 ] || fail "not one line per command: ${#answers[@]} lines"
echo "kestrova-test-cupsd: --help, unknown arguments, unknown kinds and the output file's answers"
