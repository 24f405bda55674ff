#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz": clang, libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer, build folder build/fuzz) and runs each for a
# while, one after the other, then prints per target the executions, the
# coverage reached and the findings.
#
#   scripts/fuzz.sh [-t SECONDS] [-m] [-n] [TARGET...]
#
#   -t SECONDS  time per target (default 600)
#   -m          afterwards, merge the inputs that reach new coverage into the
#               committed corpus (tests/fuzz/corpus/<target>)
#   -n          do not build: run the targets as they were last built (so
#               that a second run can go on beside one that is building)
#   TARGET      names without the fuzz_ prefix (default: every target)
#
# Each target starts from its committed corpus and the inputs earlier runs
# found (build/fuzz/corpus/<target>). An input that crashes a target, trips
# a sanitizer or a check, or runs too long is kept as
# build/fuzz/findings/<target>/crash-* (or leak-, timeout-, oom-); the run of
# that target ends there. Reproduce one with
#   build/fuzz/bin/fuzz_<target> build/fuzz/findings/<target>/crash-...
# and, once fixed, copy it to tests/fuzz/corpus/<target>/finding-<what> so
# the replay in the normal test run keeps trying it.
#
# Exit status: 0 when no target had a finding, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
merge=0
build=1
while getopts "t:mn" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    m) merge=1 ;;
    n) build=0 ;;
    *) echo "usage: $0 [-t SECONDS] [-m] [-n] [TARGET...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

if ! command -v clang++-14 >/dev/null; then
  echo "clang++-14 is missing: run scripts/install-deps.sh" >&2
  exit 2
fi

corpora=tests/fuzz/corpus
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(ls "$corpora")
fi

if [ "$build" = 1 ]; then
  cmake --preset fuzz >/dev/null
  build_targets=()
  for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
  cmake --build --preset fuzz --target "${build_targets[@]}"
fi

out=build/fuzz
mkdir -p "$out/logs"
declare -A executions coverage features findings
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t" "$out/findings/$t"
  log="$out/logs/$t.log"
  # Findings of this run only: those of earlier runs stay where they are.
  touch "$out/findings/$t/.start"
  echo "== fuzz_$t for ${seconds}s (log: $log)"
  # The reference server logs every connection; those lines are left out.
  set +e
  "$out/bin/fuzz_$t" "$out/corpus/$t" "$corpora/$t" \
    -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$out/findings/$t/" 2>&1 |
    grep -av '^[0-9-]* [0-9:]* conn=' >"$log"
  set -e
  executions[$t]=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  if [ -z "${executions[$t]}" ]; then
    # No final statistics when the run ended at a finding: the last status line.
    executions[$t]=$(grep -o '^#[0-9]*' "$log" | tail -n1 | tr -d '#')
  fi
  coverage[$t]=$(grep -o 'cov: [0-9]*' "$log" | tail -n1 | awk '{print $2}')
  features[$t]=$(grep -o 'ft: [0-9]*' "$log" | tail -n1 | awk '{print $2}')
  findings[$t]=$(find "$out/findings/$t" -type f -newer "$out/findings/$t/.start" | wc -l)
  if [ "$merge" = 1 ]; then
    "$out/bin/fuzz_$t" -merge=1 "$corpora/$t" "$out/corpus/$t" >>"$log" 2>&1 || true
  fi
done

echo
printf '%-22s %14s %10s %10s %9s\n' target executions coverage features findings
status=0
for t in "${targets[@]}"; do
  printf '%-22s %14s %10s %10s %9s\n' "$t" "${executions[$t]:-?}" "${coverage[$t]:-?}" \
    "${features[$t]:-?}" "${findings[$t]}"
  if [ "${findings[$t]}" != 0 ]; then
    status=1
    find "$out/findings/$t" -type f -newer "$out/findings/$t/.start" -printf '    %p\n'
  fi
done
exit $status
