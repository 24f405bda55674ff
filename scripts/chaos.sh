#!/usr/bin/env bash
# Backup and restore under faults, the whole version: 1,000 files of mixed
# sizes (the largest 300 MiB), 100 connection cuts and 20 server kills over
# two rounds of backups and restores, every byte compared (see
# tests/chaos/chaos.py). Builds the release preset's programs unless
# NIMBAL_CHAOS_BIN names a folder that holds them. Further arguments go to
# the script (--seed N replays a run, --keep keeps its work folder).
# Then the power-loss states of the server's folder (tests/chaos/power_loss.py:
# 200 files, 40 moments, each in both loss models); NIMBAL_POWERLOSS_ARGS
# adds arguments to that script (e.g. "--seed N --states 80").
#
#   bash scripts/chaos.sh [--seed N] [--files N] [--big-mib N] [--cuts N] [--kills N]
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${NIMBAL_CHAOS_BIN:-}
if [ -z "$bin" ]; then
  bash scripts/install-deps.sh
  cmake --preset release
  cmake --build --preset release --target NimbalEClient nimbal-server nimbal-fault-relay \
    nimbal_powerloss_recorder
  bin=$PWD/build/release/bin
fi
python3 tests/chaos/chaos.py --bin "$bin" "$@"
# shellcheck disable=SC2086
exec python3 tests/chaos/power_loss.py --bin "$bin" ${NIMBAL_POWERLOSS_ARGS:-}
