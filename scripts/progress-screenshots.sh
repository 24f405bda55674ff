#!/usr/bin/env bash
# Takes the README's pictures of the progress windows on a virtual display:
#   bash scripts/progress-screenshots.sh [OUTPUT_FOLDER]   (default docs/)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs}
mkdir -p "$out"
# Any configured build will do; a fresh checkout configures the debug one.
preset=debug
[ -d build/release ] && [ ! -d build/debug ] && preset=release
[ -d build/$preset ] || cmake --preset "$preset" >/dev/null
cmake --build build/$preset --target progress_screenshots nimbal_progress_pictures
# The pictures of the windows are read from beside the program.
unset WAYLAND_DISPLAY
xvfb-run -a -s "-screen 0 1024x768x24" build/$preset/bin/progress_screenshots "$out"
echo "wrote $out/job-window.png and $out/prepare-window.png"
