#!/usr/bin/env bash
# PDF pages into G4 fax pages beside Ghostscript, in one run:
#   - TelquinSrv's conversion (SaveFax) of a PDF-only job: a 100-page
#     text-heavy PDF (58 lines of 80 characters a page, made by enscript and
#     Ghostscript's pdfwrite), and the same text at 300 pages;
#   - gs -sDEVICE=tiffg4 -r204x196 on the same files.
# Pages per CPU second (the PDF reading processes counted) and peak memory.
#
#   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTELQUIN_BENCH=ON
#   cmake --build build-bench --target pdf_conversion_bench
#   bench/pdf/compare.sh build-bench
set -euo pipefail

build=${1:-build-bench}
bench=$build/bench/pdf_conversion_bench
[ -x "$bench" ] || { echo "no $bench: build the target pdf_conversion_bench first" >&2; exit 2; }
jobs=${JOBS:-3}

need=()
command -v enscript >/dev/null || need+=(enscript)
command -v gs >/dev/null || need+=(ghostscript)
command -v tiffinfo >/dev/null || need+=(libtiff-tools)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${need[@]}" >&2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Text that changes from line to line, so no page is cheaper than real text.
text() {
  awk -v pages="$1" -v lines=58 'BEGIN {
    for (p = 1; p <= pages; p++) {
      for (l = 1; l <= lines; l++) {
        s = ""
        for (c = 0; c < 80; c++) s = s sprintf("%c", 33 + (p * 31 + l * 7 + c * 13) % 94)
        printf "%s\n", s
      }
      if (p < pages) printf "\f"
    }
  }'
}
for n in 100 300; do
  text "$n" | enscript -q -B -M Letter -f Courier10 -o - | \
    gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile="$work/doc$n.pdf" - 
done

# Wall seconds, CPU seconds (user + system) and peak KB of a command: the
# run with the least CPU time of three.
timed() {
  local best_cpu="" result="" wall user sys kb cpu
  for _ in 1 2 3; do
    /usr/bin/time -o "$work/time" -f "%e %U %S %M" "$@" >/dev/null 2>&1
    read -r wall user sys kb < "$work/time"
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
    if [ -z "$best_cpu" ] || awk -v a="$cpu" -v b="$best_cpu" 'BEGIN { exit !(a < b) }'; then
      best_cpu=$cpu
      result="$wall $cpu $kb"
    fi
  done
  echo "$result"
}
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }
div() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.1f", a / b; else print "-" }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "-" }'; }

echo "Text-heavy PDF (letter, 58 lines of 80 characters a page) into G4 fax pages"
echo "($(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg); CPU includes child processes)"
printf '%-40s %5s %7s %8s %7s %9s %8s %8s\n' path pages wall_s pages/s cpu_s pages/cpu_s peak_MB "vs gs"
for n in 100 300; do
  read -r gs_wall gs_cpu gs_kb < <(timed gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=tiffg4 \
    -r204x196 -sOutputFile="$work/gs.tif" "$work/doc$n.pdf")
  gs_pages=$(tiffinfo "$work/gs.tif" 2>/dev/null | grep -c 'Image Width')
  gs_rate=$(div "$gs_pages" "$gs_cpu")
  ours=$("$bench" "$work/doc$n.pdf" --jobs "$jobs")
  peak="$(field peak_mb "$ours") + $(field reader_peak_mb "$ours")"
  printf '%-40s %5s %7s %8s %7s %9s %8s %8s\n' "TelquinSrv SaveFax, $n pages" \
    "$(field pages "$ours")" "$(field median_s "$ours")" "$(field pages_per_s "$ours")" \
    "$(field cpu_s "$ours")" "$(field pages_per_cpu_s "$ours")" "$peak" \
    "$(ratio "$(field pages_per_cpu_s "$ours")" "$gs_rate")"
  printf '%-40s %5s %7s %8s %7s %9s %8s %8s\n' "gs -sDEVICE=tiffg4 -r204x196, $n pages" \
    "$gs_pages" "$gs_wall" "$(div "$gs_pages" "$gs_wall")" "$gs_cpu" "$gs_rate" \
    "$(div "$gs_kb" 1024)" "1.00x"
  echo "  server memory after the first and the last of $jobs jobs: $(field rss_first_mb "$ours") -> $(field rss_last_mb "$ours") MB"
done
echo "(peak_MB of SaveFax: the server process + the PDF reading process)"
