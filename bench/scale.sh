#!/usr/bin/env bash
# The scale run: the sizes a real office reaches (a year of job files and
# stored faxes, long faxes, large page files, a busy message log), each figure
# printed beside its floor or anchor and the ratio, from one run. Figures are
# CPU seconds (user + system), so a busy machine skews both sides alike.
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
# page file (default 1000). A part whose program is not built is named and
# skipped.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTELQUIN_BENCH=ON -DTELQUIN_TESTS=OFF
fi
targets=(store_scale_bench lines_bench shared_queue_bench TelquinSrv telquin-reg scan_bench
  page_conversion_bench fax_scale_bench fax_bench joblog_bench)
grep -q '^TELQUIN_GUI:BOOL=ON' "$build/CMakeCache.txt" && targets+=(fax_display_bench)
cmake --build "$build" --target "${targets[@]}" -j"$(nproc)"
bin=$build/bin
pages_list=${SCALE_PAGES:-1 100 1000 10000}
line_pages=${SCALE_LINE_PAGES:-200}
import_pages=${SCALE_IMPORT_PAGES:-1000}
convert=$build/bench/page_conversion_bench
fax=$build/bin/fax_scale_bench
work=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "-" }'; }
median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
have() { [ -x "$1" ] || { echo "  (skipped: $1 is not built)"; return 1; }; }
# figure, value, floor or anchor (with its name), ratio, goal
row() { printf '  %-44s %10s  %-36s %8s  %s\n' "$@"; }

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
"$bin/store_scale_bench" --benchmark_counters_tabular=true --benchmark_out="$work/store.csv" \
  --benchmark_out_format=csv
store_cpu() { awk -F, -v n="\"$1" 'index($1, n) == 1 { printf "%.0f", $4; exit }' "$work/store.csv"; }
tick=$(store_cpu BM_ScanTick50kIdleJobs)
floor=$(store_cpu BM_ReadEveryJobFileOnceFloor)
deletes=$(store_cpu BM_ClearLogDeletes10k)
row "scan tick, 50,000 idle jobs: CPU ms" "$tick" "reading every job file once: $floor ms" \
  "$(ratio "$tick" "$floor")" "goal: <= 3x"
row "ClearLog deleting 10,000 entries: CPU ms" "$deletes" "limit: 200 ms" \
  "$(ratio "$deletes" 200)" "goal: < 1x"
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
declare -A per_page peak
counts=$(printf '%s\n' $pages_list "$line_pages" "$import_pages" | sort -n -u)
if have "$convert"; then
  for n in $counts; do
    document "$n" "$work/doc$n.txt"
    jobs=1
    [ "$n" -le 10 ] && jobs=20
    [ "$n" = "$import_pages" ] && jobs=3  # the import's anchor: the median of three
    keep=()
    if [ "$n" = "$import_pages" ] || [ "$n" = "$line_pages" ]; then
      keep=(--keep "$work/p$n.tif")
    fi
    out=$("$convert" "$work/doc$n.txt" --jobs "$jobs" "${keep[@]}")
    per_page[$n]=$(calc "%.3f" "$(field cpu_s "$out") * 1000 / $(field pages "$out")")
    peak[$n]=$(field peak_mb "$out")
  done
  anchor=${per_page[100]:-${per_page[$(head -n1 <<<"$counts")]}}
  for n in $pages_list; do
    row "$n pages: CPU ms a page (peak ${peak[$n]} MB)" "${per_page[$n]}" "100 pages: $anchor ms" \
      "$(ratio "${per_page[$n]}" "$anchor")" "goal: flat"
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
    row "1000 pages: pages a CPU second" "$ours" "enscript | gs -sDEVICE=tiffg4: $gs_rate" \
      "$(ratio "$ours" "$gs_rate")" "goal: >= 3x"
  fi
fi

echo
echo "Import (ImportFiles) of the $import_pages-page page file, median of three"
if have "$fax" && [ -f "$work/p$import_pages.tif" ]; then
  cpus="" peaks=""
  for _ in 1 2 3; do
    out=$("$fax" import "$work/p$import_pages.tif")
    cpus+=" $(field cpu_ms_per_page "$out")"
    peaks+=" $(field peak_mb "$out")"
  done
  import_cpu=$(median <<<"$cpus")
  import_peak=$(median <<<"$peaks")
  row "peak memory, MB" "$import_peak" "limit: 64 MB" "$(ratio "$import_peak" 64)" "goal: < 1x"
  row "CPU ms a page" "$import_cpu" "text conversion: ${per_page[$import_pages]} ms" \
    "$(ratio "$import_cpu" "${per_page[$import_pages]}")" "goal: <= 1x"
fi

echo
echo "Stop during the import of the $import_pages-page page file (TelquinSrv, SIGTERM)"
if have "$build/bin/TelquinSrv" && have "$build/bin/telquin-reg" && [ -f "$work/p$import_pages.tif" ]; then
  mkdir -p "$work/srv/home" "$work/srv/run"
  cp "$work/p$import_pages.tif" "$work/srv/run/LONG.TIF"
  printf '[Info]\r\nToName=Accounts\r\nToFaxNo=5551234\r\nJob=Send\r\n' > "$work/srv/run/LONG.FXI"
  export TELQUIN_HOME=$work/srv/home TELQUIN_REGISTRY=$work/srv/registry.db
  export TELQUIN_FAXDB=$work/srv/fax.db TELQUIN_TICK_MS=100
  "$build/bin/telquin-reg" set 'HKEY_LOCAL_MACHINE\SOFTWARE\Orbiston\Telquin\RunInfo' \
    'Run Directory' "$work/srv/run" >/dev/null
  "$build/bin/TelquinSrv" >/dev/null 2>&1 &
  server=$!
  for _ in $(seq 1000); do
    compgen -G "$work/srv/run/LONG.FMF.tmp*" >/dev/null && break
    sleep 0.01
  done
  sleep 0.2
  start=$(date +%s.%N)
  kill -TERM "$server"
  wait "$server" || true
  server=""
  stop_s=$(calc "%.2f" "$(date +%s.%N) - $start")
  state=$(sed -n 's/^Job=\(.*\)\r$/\1/p' "$work/srv/run/LONG.FXI")
  row "seconds from SIGTERM to exit" "$stop_s" "limit: 2 s" "$(ratio "$stop_s" 2)" \
    "job left at \"$state\" (goal: Send)"
fi

echo
echo "A $line_pages-page text fax over the software line (one call)"
if have "$fax" && [ -f "$work/p$line_pages.tif" ]; then
  out=$("$fax" line "$work/p$line_pages.tif")
  row "pages received of $(field pages "$out")" "$(field received "$out")" \
    "sent: $(field sent "$out")" "$(ratio "$(field received "$out")" "$(field pages "$out")")" \
    "goal: 1x (the fax whole)"
  row "line time, s" "$(field line_s "$out")" "the old cap: 1800 s" \
    "$(ratio "$(field line_s "$out")" 1800)" "${out##*status=}"
  row "CPU ms a page ($(field bit_rate "$out") bit/s)" "$(field cpu_ms_per_page "$out")" \
    "line s a page: $(field line_s_per_page "$out")" "$(field x_real_time "$out")x" \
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
    "$(ratio "$writer" "$plain")" "(the locks alone: $(ratio "$locked" "$plain"))"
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
