#!/usr/bin/env bash
# The scale run: the histories a real office reaches (long faxes, large page
# files, a busy message log), each figure printed beside its floor or anchor
# and the ratio, from one run. Figures are CPU seconds (user + system), so a
# busy machine skews both sides alike.
#
#   bench/scale.sh [BUILD_DIR]     (default build-bench; configured and built
#                                   as a Release build with the benches)
#
# - store_scale_bench: a scan tick over 50,000 idle job files whose faxes are
#   in the store (floor: reading every job file once); ClearLog deleting
#   10,000 entries; GetFaxStatus on stores of 1,000 to 1,000,000 faxes
#   (anchor: one primary-key SELECT).
# - fax_display_bench: the Fax Status display refreshed on a log of 100,000
#   faxes (floor: one query of the rows in view).
# - lines_bench: 100 one-page faxes over 1 and over 4 paced software lines.
# - shared_queue_bench: 300 one-page jobs through real servers: SQLite and
#   PostgreSQL for one server, 1 x 2 and 3 x 2 lines on one PostgreSQL queue
#   (SCALE_SHARED=0 skips it: it takes minutes).
# - page_conversion_bench, fax_scale_bench, joblog_bench, fax_bench: the page
#   file, the import, a long fax over the software line, the message log.
#
# SCALE_PAGES lists the page counts of the page-file run (default
# "1 100 1000 10000"); SCALE_LINE_PAGES the length of the fax sent over the
# software line (default 200); SCALE_IMPORT_PAGES the length of the imported
# page file (default 1000; one of the counts above). Parts whose program is not built are named and
# skipped.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTELQUIN_BENCH=ON -DTELQUIN_TESTS=OFF
fi
targets=(store_scale_bench lines_bench shared_queue_bench TelquinSrv page_conversion_bench
  fax_scale_bench fax_bench joblog_bench)
grep -q '^TELQUIN_GUI:BOOL=ON' "$build/CMakeCache.txt" && targets+=(fax_display_bench)
cmake --build "$build" --target "${targets[@]}" -j"$(nproc)"
bin=$build/bin
pages_list=${SCALE_PAGES:-1 100 1000 10000}
line_pages=${SCALE_LINE_PAGES:-200}
import_pages=${SCALE_IMPORT_PAGES:-1000}
convert=$build/bench/page_conversion_bench
fax=$build/bin/fax_scale_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "-" }'; }
have() { [ -x "$1" ] || { echo "  (skipped: $1 is not built)"; return 1; }; }
# figure name, value, floor or anchor (with its name), ratio, goal
row() { printf '  %-46s %12s  %-34s %8s  %s\n' "$@"; }

# A document of N pages of 58 lines of 80 characters that change from line to
# line (no page is cheaper than real text), a form feed between pages.
document() {
  awk -v pages="$1" -v lines=58 'BEGIN {
    for (p = 1; p <= pages; p++) {
      for (l = 1; l <= lines; l++) {
        s = ""
        for (c = 0; c < 80; c++) s = s sprintf("%c", 33 + (p * 31 + l * 7 + c * 13) % 94)
        printf "%s\r\n", s
      }
      if (p < pages) printf "\f"
    }
  }' > "$2"
}

echo "Scale run, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"

echo
echo "== fax store at scale (scan tick, ClearLog, status lookups)"
"$bin/store_scale_bench" --benchmark_counters_tabular=true
if [ -x "$bin/fax_display_bench" ]; then
  echo "== fax display on 100,000 faxes"
  QT_QPA_PLATFORM=offscreen "$bin/fax_display_bench"
fi
echo "== lines"
"$bin/lines_bench" --benchmark_counters_tabular=true
if [ "${SCALE_SHARED:-1}" != 0 ]; then
  echo "== shared queue"
  "$bin/shared_queue_bench"
fi

echo
echo "Page file: SaveFax of N-page text documents (CPU ms a page should stay flat)"
declare -A per_page
if have "$convert"; then
  for n in $(printf '%s\n' $pages_list "$line_pages" | sort -n -u); do
    document "$n" "$work/doc$n.txt"
    jobs=1
    [ "$n" -le 10 ] && jobs=20
    keep=()
    [ "$n" = "$import_pages" ] || [ "$n" = "$line_pages" ] && keep=(--keep "$work/p$n.tif")
    out=$("$convert" "$work/doc$n.txt" --jobs "$jobs" "${keep[@]}")
    per_page[$n]=$(calc "%.3f" "$(field cpu_s "$out") * 1000 / $(field pages "$out")")
    row "$n pages: CPU ms a page, peak MB $(field peak_mb "$out")" "${per_page[$n]}" \
      "100 pages: ${per_page[100]:-?}" "$(ratio "${per_page[$n]}" "${per_page[100]:-0}")" \
      "goal: flat (about 1x)"
  done
  if [ -n "${per_page[1000]:-}" ] && command -v enscript >/dev/null && command -v gs >/dev/null; then
    /usr/bin/time -o "$work/time" -f "%U %S" sh -c "enscript -q -B -M Letter -f Courier12 -s 0 \
      --margins=18:6:36:36 -o - '$work/doc1000.txt' | gs -q -dNOPAUSE -dBATCH -dSAFER \
      -sDEVICE=tiffg4 -r200 -sPAPERSIZE=letter -dFIXEDMEDIA -dAdjustWidth=0 \
      -sOutputFile='$work/gs.tif' -_" >/dev/null 2>&1
    read -r user sys < "$work/time"
    gs_pages=$(tiffinfo "$work/gs.tif" 2>/dev/null | grep -c 'Image Width')
    gs_rate=$(calc "%.1f" "$gs_pages / ($user + $sys)")
    ours=$(calc "%.1f" "1000 / ${per_page[1000]}")
    row "1000 pages: pages per CPU second" "$ours" "enscript | gs: $gs_rate" \
      "$(ratio "$ours" "$gs_rate")" "goal: >= 3x"
  fi
fi

echo
echo "Import (ImportFiles) of the $import_pages-page page file"
if have "$fax" && [ -f "$work/p$import_pages.tif" ]; then
  out=$("$fax" import "$work/p$import_pages.tif")
  row "peak memory, MB" "$(field peak_mb "$out")" "limit: 64 MB" \
    "$(ratio "$(field peak_mb "$out")" 64)" "goal: < 1x"
  row "CPU ms a page" "$(field cpu_ms_per_page "$out")" \
    "text conversion: ${per_page[$import_pages]} ms" \
    "$(ratio "$(field cpu_ms_per_page "$out")" "${per_page[$import_pages]}")" "goal: <= 1x"
fi

echo
echo "A $line_pages-page text fax over the software line (one call)"
if have "$fax" && [ -f "$work/p$line_pages.tif" ]; then
  out=$("$fax" line "$work/p$line_pages.tif")
  row "pages received of $(field pages "$out")" "$(field received "$out")" \
    "sent: $(field sent "$out")" "$(ratio "$(field received "$out")" "$(field pages "$out")")" \
    "goal: 1x (the fax whole)"
  row "line time, s" "$(field line_s "$out")" "old cap: 1800 s" \
    "$(ratio "$(field line_s "$out")" 1800)" "$(field status "$out")"
  row "line s a page at $(field bit_rate "$out") bit/s" "$(field line_s_per_page "$out")" \
    "CPU ms a page: $(field cpu_ms_per_page "$out")" "$(field x_real_time "$out")x" \
    "faster than a real line"
fi

echo
echo "Message log writer (WriteMessage, always entries)"
if have "$build/bin/joblog_bench"; then
  out=$("$build/bin/joblog_bench" --benchmark_format=csv --benchmark_min_time=0.5 2>/dev/null)
  cpu_of() { awk -F, -v n="\"$1\"" '$1 == n { printf "%.0f", $4 }' <<<"$out"; }
  writer=$(cpu_of BM_WriteMessageAlways)
  plain=$(cpu_of BM_PwriteFloor)
  locked=$(cpu_of BM_PwriteFloorSameLocks)
  row "CPU ns an entry" "$writer" "pwrite loop, same locks: $locked" \
    "$(ratio "$writer" "$locked")" "goal: <= 2x"
  row "CPU ns an entry" "$writer" "pwrite loop, no locks: $plain" \
    "$(ratio "$writer" "$plain")" "(the locks alone cost $(ratio "$locked" "$plain"))"
fi

echo
echo "Software line with real text pages (fax_bench, 3-page fax)"
if have "$build/bin/fax_bench"; then
  out=$("$build/bin/fax_bench" --benchmark_filter='SoftwareLine.*/3' --benchmark_format=csv \
    2>/dev/null)
  counter() { awk -F, -v n="$1" -v c="$2" 'NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i }
    index($1, n) { printf "%.2f", $col["\"" c "\""] }' <<<"$out"; }
  text=$(counter BM_SoftwareLinePerPage line_s_per_page)
  bars=$(counter BM_SoftwareLineBarPages line_s_per_page)
  row "text page: line s a page" "$text" "bar page: $bars s" "$(ratio "$text" "$bars")" \
    "(text is heavier on the line)"
  row "text page: CPU ms a page" "$(counter BM_SoftwareLinePerPage cpu_ms_per_page)" \
    "bar page: $(counter BM_SoftwareLineBarPages cpu_ms_per_page) ms" "" ""
fi
