#!/usr/bin/env bash
# Pages per second of the image control's page path next to the classic Unix
# fax pipeline (enscript | Ghostscript tiffg4) and libtiff's own G4 encoding
# (tiffcp -c g4) of the same 100 pages, each measured in CPU seconds
# (user + system), so a busy machine skews all three alike.
#
#   bench/imaging/compare.sh <build folder with TELQUIN_BENCH=ON>
set -euo pipefail
build=${1:?usage: compare.sh <build folder>}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 100 pages of 58 lines of 80 characters, split by form feeds.
python3 - "$work/doc.txt" <<'PY'
import sys
lines = []
for page in range(100):
    for row in range(58):
        lines.append("".join(chr(33 + (page * 7 + row * 13 + col * 17) % 94) for col in range(80)))
    lines[-1] += "\f"
open(sys.argv[1], "w").write("\n".join(lines) + "\n")
PY

cpu() {  # prints user+system seconds of the command
  /usr/bin/time -f "%U %S %M" -o "$work/time" "$@" > /dev/null 2>&1
  awk '{printf "%.3f %d\n", $1 + $2, $3}' "$work/time"
}

read -r gs_cpu gs_kb < <(cpu bash -c "enscript -q -B -M Letter -f Courier12 -s 0 --margins=18:6:36:36 -o - '$work/doc.txt' | gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=tiffg4 -r200 -sPAPERSIZE=letter -dFIXEDMEDIA -dAdjustWidth=0 -sOutputFile='$work/gs.tif' -_")
pages=$(tiffinfo "$work/gs.tif" 2>/dev/null | grep -c "TIFF Directory")
tiffcp -c none "$work/gs.tif" "$work/raw.tif"
read -r cp_cpu cp_kb < <(cpu tiffcp -c g4 -r 2200 "$work/raw.tif" "$work/cp.tif")

"$build/bench/imaging_bench" --benchmark_filter='BM_PageOn|BM_LibtiffG4' \
  --benchmark_format=csv 2> /dev/null > "$work/bench.csv"
ours() {  # CPU ms a page of one benchmark
  grep "\"$1\"" "$work/bench.csv" | cut -d, -f4
}
blank_ms=$(ours BM_PageOnBlankForm)
overlay_ms=$(ours BM_PageOn200DpiOverlay)

awk -v p="$pages" -v gs="$gs_cpu" -v cp="$cp_cpu" -v b="$blank_ms" -v o="$overlay_ms" \
    -v gkb="$gs_kb" -v ckb="$cp_kb" 'BEGIN {
  printf "%-46s %8s %8s\n", "", "pages/s", "ratio"
  gsr = p / gs
  printf "%-46s %8.1f %8.2f   (%d pages, peak %d KB)\n", "enscript | gs tiffg4 (CPU)", gsr, 1, p, gkb
  printf "%-46s %8.1f %8.2f   (peak %d KB)\n", "tiffcp -c g4 from raw (CPU)", p / cp, p / cp / gsr, ckb
  printf "%-46s %8.1f %8.2f\n", "image control page path, blank form (CPU)", 1000 / b, 1000 / b / gsr
  printf "%-46s %8.1f %8.2f\n", "image control page path, 200 dpi overlay (CPU)", 1000 / o, 1000 / o / gsr
}'
