#!/usr/bin/env bash
# The main job from nothing: installs what is missing, builds the release
# preset, starts nimbal-server on loopback with a fresh account, backs up a
# sample folder, changes some files, backs up again (the changes go as
# deltas), restores into another folder and compares every byte with the
# original. Prints what happened and where the data and logs are; exits
# non-zero if any file differs or any step fails.
#
#   bash scripts/demo.sh            the whole job (run as root on a fresh machine)
#   bash scripts/demo.sh --short    a small sample (what CI runs)
#
# NIMBAL_DEMO_BIN=DIR uses programs already built in DIR (no install, no build);
# NIMBAL_DEMO_CLEAN=1 removes the sample, the copies and the server at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

short=0
[ "${1:-}" = "--short" ] && short=1

bin=${NIMBAL_DEMO_BIN:-}
if [ -z "$bin" ]; then
  bash scripts/install-deps.sh
  cmake --preset release
  # Only the programs the job runs: the tests and benchmarks are the test
  # command's business.
  cmake --build --preset release --target NimbalEClient nimbal-server nimbal
  bin=$PWD/build/release/bin
fi
nimbal=$bin/nimbal
[ -x "$nimbal" ] || { echo "demo: $nimbal is not built" >&2; exit 1; }

work=$(mktemp -d /tmp/nimbal-demo-XXXXXX)
export HOME=$work/home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_RUNTIME_DIR=$work/run
unset NIMBAL_PROGRAM_DIR DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
server_dir=$XDG_DATA_HOME/nimbal/server

stop_server() {
  if [ -f "$server_dir/server.pid" ]; then
    kill "$(cat "$server_dir/server.pid")" 2>/dev/null || true
  fi
  # Tests ask for the whole work folder to go.
  if [ "${NIMBAL_DEMO_CLEAN:-0}" = 1 ]; then rm -rf "$work"; fi
}
trap stop_server EXIT

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
# "Sent S bytes for B bytes of files" of a backup's output.
sent_of() { sed -n 's/^Sent \([0-9]*\) bytes for \([0-9]*\) bytes of files.*/\1/p' "$1"; }
files_of() { sed -n 's/^Sent \([0-9]*\) bytes for \([0-9]*\) bytes of files.*/\2/p' "$1"; }
count_of() { sed -n 's/^Backed up \([0-9]*\) files.*/\1/p' "$1"; }

# The sample: text files, a binary file and a large file, in nested folders.
sample=$work/sample
mkdir -p "$sample/docs/letters" "$sample/photos" "$sample/empty"
if [ $short = 1 ]; then files=20; big_mib=4; else files=200; big_mib=64; fi
for i in $(seq 1 "$files"); do
  seq 1 $((i * 37)) | sed "s/^/line of file $i: /" > "$sample/docs/letters/letter-$i.txt"
done
head -c 300000 /dev/urandom > "$sample/photos/picture.raw"
head -c $((big_mib * 1048576)) /dev/urandom > "$sample/photos/big.bin"
: > "$sample/docs/empty-file.txt"
printf 'name with blanks\n' > "$sample/docs/a file with blanks.txt"

echo "== nimbal init --local (reference server on loopback, fresh account)"
"$nimbal" init --local --user demo

echo "== nimbal backup $sample"
t0=$(now)
"$nimbal" backup "$sample" | tee "$work/backup1.txt"
t1=$(now)

echo "== changing files: a few bytes inside the large file, lines added, one file new"
printf 'CHANGED' | dd of="$sample/photos/big.bin" bs=1 seek=1000000 conv=notrunc status=none
echo "one more line" >> "$sample/docs/letters/letter-1.txt"
echo "one more line" >> "$sample/docs/letters/letter-2.txt"
echo "a new file" > "$sample/docs/new.txt"
touch -d '1 minute ago' "$sample/photos/big.bin" "$sample/docs/letters/letter-1.txt"

echo "== nimbal backup $sample (again: the changed files go as deltas)"
t2=$(now)
"$nimbal" backup "$sample" | tee "$work/backup2.txt"
t3=$(now)

echo "== nimbal restore --to $work/restored $sample"
t4=$(now)
"$nimbal" restore --to "$work/restored" "$sample"
t5=$(now)

echo "== comparing every byte"
differ=0
checked=0
while IFS= read -r -d '' f; do
  rel=${f#"$sample"/}
  checked=$((checked + 1))
  if ! cmp -s "$f" "$work/restored/sample/$rel"; then
    echo "DIFFERS: $rel" >&2
    differ=$((differ + 1))
  fi
done < <(find "$sample" -type f -print0)

sent1=$(sent_of "$work/backup1.txt"); bytes1=$(files_of "$work/backup1.txt")
sent2=$(sent_of "$work/backup2.txt"); bytes2=$(files_of "$work/backup2.txt")
echo
printf '%-22s %8s %16s %16s %16s %8s\n' step files "file bytes" "bytes sent" "bytes saved" seconds
printf '%-22s %8s %16s %16s %16s %8s\n' "first backup" "$(count_of "$work/backup1.txt")" \
  "$bytes1" "$sent1" "$((bytes1 - sent1))" "$(seconds "$t0" "$t1")"
printf '%-22s %8s %16s %16s %16s %8s\n' "backup after changes" "$(count_of "$work/backup2.txt")" \
  "$bytes2" "$sent2" "$((bytes2 - sent2))" "$(seconds "$t2" "$t3")"
restored_bytes=$(find "$work/restored" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
printf '%-22s %8s %16s %16s %16s %8s\n' "restore" "$checked" "$restored_bytes" \
  - - "$(seconds "$t4" "$t5")"
echo
echo "Files compared: $checked, differing: $differ"
echo "Sample and restored copy: $sample, $work/restored"
echo "Engine data and logs:     $XDG_DATA_HOME/nimbal/NimbalEdemo (session logs in Session/, trace ITraceFile.txt)"
echo "Server data and log:      $server_dir (server.log)"
echo "Configuration:            $XDG_CONFIG_HOME/nimbal"
if [ "$differ" -ne 0 ] || [ "$checked" -eq 0 ]; then
  echo "FAILED: the restored files differ from the originals" >&2
  exit 1
fi
echo "OK: every byte restored"
