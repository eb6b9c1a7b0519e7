#!/usr/bin/env bash
# Document conversion beside the classic Unix fax pipeline, in one run:
#   - TelquinSrv's conversion (SaveFax) of a 100-page document, 58 lines of
#     80 characters a page, on a blank form and on a 200 dpi overlay;
#   - enscript | gs -sDEVICE=tiffg4 at its best settings on the same text;
#   - libtiff's own G4 encoding of the same pages from raw (tiffcp -c g4);
#   - a single-page job, the time one conversion takes.
# Pages per second, peak memory and the ratios to Ghostscript.
#
#   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTELQUIN_BENCH=ON
#   cmake --build build-bench --target page_conversion_bench TelquinSrv
#   bench/page/compare.sh build-bench
set -euo pipefail

build=${1:-build-bench}
bench=$build/bench/page_conversion_bench
[ -x "$bench" ] || { echo "no $bench: build the target page_conversion_bench first" >&2; exit 2; }
jobs=${JOBS:-5}

need=()
command -v enscript >/dev/null || need+=(enscript)
command -v gs >/dev/null || need+=(ghostscript)
command -v tiffcp >/dev/null || need+=(libtiff-tools)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${need[@]}" >&2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The document: printable characters that change from line to line, so no
# page is cheaper than real text; a form feed between pages.
awk -v pages=100 -v lines=58 'BEGIN {
  for (p = 1; p <= pages; p++) {
    for (l = 1; l <= lines; l++) {
      s = ""
      for (c = 0; c < 80; c++) s = s sprintf("%c", 33 + (p * 31 + l * 7 + c * 13) % 94)
      printf "%s\r\n", s
    }
    if (p < pages) printf "\f"
  }
}' > "$work/doc.txt"
awk -v lines=58 'BEGIN { for (l = 1; l <= lines; l++) { s = ""
  for (c = 0; c < 80; c++) s = s sprintf("%c", 33 + (l * 7 + c * 13) % 94); printf "%s\r\n", s } }' \
  > "$work/single.txt"

# A 200 dpi letter form: frames, rules, a heading, drawn by Ghostscript.
cat > "$work/form.ps" <<'PS'
/Helvetica-Bold findfont 28 scalefont setfont
2 setlinewidth
36 36 540 720 rectstroke
36 690 moveto 576 690 lineto stroke
54 700 moveto (ORBISTON  -  INVOICE) show
0.5 setlinewidth
36 80 540 { dup 36 exch moveto 576 exch lineto stroke } for
300 36 moveto 300 690 lineto stroke
showpage
PS
gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=tiffg4 -r200 -g1700x2200 \
  -sOutputFile="$work/form.fxo" "$work/form.ps"

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }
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
div() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.1f", a / b; else print "-" }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "-" }'; }

blank=$("$bench" "$work/doc.txt" --jobs "$jobs")
overlay=$("$bench" "$work/doc.txt" "$work/form.fxo" --jobs "$jobs")
single=$("$bench" "$work/single.txt" --jobs 50)
single_overlay=$("$bench" "$work/single.txt" "$work/form.fxo" --jobs 50)
bad=$("$bench" "$work/single.txt" --jobs 30 --bad-input)

read -r gs_wall gs_cpu gs_kb < <(timed sh -c "enscript -q -B -M Letter -f Courier12 -s 0 \
  --margins=18:6:36:36 -o - '$work/doc.txt' | gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=tiffg4 \
  -r200 -sPAPERSIZE=letter -dFIXEDMEDIA -dAdjustWidth=0 -sOutputFile='$work/gs.tif' -_")
gs_pages=$(tiffinfo "$work/gs.tif" 2>/dev/null | grep -c 'Image Width')
tiffcp -c none "$work/gs.tif" "$work/raw.tif"
read -r cp_wall cp_cpu cp_kb < <(timed tiffcp -c g4 -r 2200 "$work/raw.tif" "$work/g4.tif")

gs_rate=$(div "$gs_pages" "$gs_cpu")
cp_rate=$(div "$gs_pages" "$cp_cpu")
gs_wall_rate=$(div "$gs_pages" "$gs_wall")
row() {  # name pages wall_s pages/s(wall) cpu_s pages/s(cpu) peak_mb
  printf '%-36s %5s %7s %8s %7s %8s %8s %8s %9s\n' "$1" "$2" "$3" "$4" "$5" "$6" "$7" \
    "$(ratio "$6" "$gs_rate")" "$(ratio "$6" "$cp_rate")"
}
echo "100-page document, 58 lines of 80 characters a page, 200 dpi G4 pages"
echo "($(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg); ratios are of pages per CPU second)"
printf '%-36s %5s %7s %8s %7s %8s %8s %8s %9s\n' path pages wall_s pages/s cpu_s pages/s peak_MB \
  "vs gs" "vs tiffcp"
for name in blank overlay; do
  line=${!name}
  label="TelquinSrv SaveFax, blank form"
  [ "$name" = overlay ] && label="TelquinSrv SaveFax, 200 dpi overlay"
  row "$label" "$(field pages "$line")" "$(field median_s "$line")" \
    "$(field pages_per_s "$line")" "$(field cpu_s "$line")" "$(field pages_per_cpu_s "$line")" \
    "$(field peak_mb "$line")"
done
row "enscript | gs -sDEVICE=tiffg4" "$gs_pages" "$gs_wall" "$gs_wall_rate" "$gs_cpu" "$gs_rate" \
  "$(div "$gs_kb" 1024)"
row "tiffcp -c g4 (G4 encoding only)" "$gs_pages" "$cp_wall" "$(div "$gs_pages" "$cp_wall")" \
  "$cp_cpu" "$cp_rate" "$(div "$cp_kb" 1024)"
echo
echo "memory after the first and the last of $jobs jobs (MB): blank $(field rss_first_mb "$blank") -> $(field rss_last_mb "$blank"), overlay $(field rss_first_mb "$overlay") -> $(field rss_last_mb "$overlay")"
ms() { awk -v s="$1" 'BEGIN { printf "%.1f", s * 1000 }'; }
echo "single-page job, median of 50 (wall / CPU ms): blank $(ms "$(field median_s "$single")") / $(ms "$(field cpu_s "$single")"), overlay $(ms "$(field median_s "$single_overlay")") / $(ms "$(field cpu_s "$single_overlay")"); memory over 50 jobs $(field rss_first_mb "$single") -> $(field rss_last_mb "$single") MB"
echo "30 rounds of bad input (empty, binary, 40,000-line documents, missing, cut, non-image forms, garbage layout file, 0-byte attachment) each followed by a good job: memory $(field rss_first_mb "$bad") -> $(field rss_last_mb "$bad") MB, peak $(field peak_mb "$bad") MB"
