#!/usr/bin/env bash
# PDF pages into G4 fax pages beside Ghostscript, in one run, for the PDF
# producers offices use (tests/imaging/producer_pdfs.sh makes them with
# Debian's tools; 58 lines of 80 characters a page, letter):
#   enscript   enscript, then Ghostscript's pdfwrite (Courier embedded)
#   reportlab  reportlab, base-14 fonts, not embedded
#   cairo      cairo, DejaVu embedded as TrueType
#   courier    PostScript through pdfwrite, Courier not embedded
#   manual     Valgrind's manual (Apache FOP), its first pages
# each at 10 and 100 pages:
#   - TelquinSrv's conversion (SaveFax) of a PDF-only job, as the server runs
#     it (CPU of the server and of the PDF reading process counted);
#   - gs -sDEVICE=tiffg4 -r204x196 on the same file.
# Pages per CPU second (best of three runs) and peak memory.
#
#   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTELQUIN_BENCH=ON
#   cmake --build build-bench --target pdf_conversion_bench
#   bench/pdf/compare.sh build-bench
#
# Needs (installed here when missing): enscript ghostscript python3-reportlab
# python3-cairo fonts-dejavu-core valgrind qpdf libtiff-tools.
set -euo pipefail

build=${1:-build-bench}
bench=$build/bench/pdf_conversion_bench
[ -x "$bench" ] || { echo "no $bench: build the target pdf_conversion_bench first" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
make_pdfs=$here/../../tests/imaging/producer_pdfs.sh

need=()
for p in enscript ghostscript python3-reportlab python3-cairo fonts-dejavu-core valgrind qpdf \
  libtiff-tools; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${need[@]}" >&2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
producers=(enscript reportlab cairo courier manual)
for n in 10 100; do
  missing=$("$make_pdfs" "$work/$n" "$n")
  [ -z "$missing" ] || { echo "cannot make every file: $missing" >&2; exit 2; }
done

# CPU seconds (user + system) and peak KB of a command: the run with the
# least CPU time of three.
timed() {
  local best_cpu="" result="" user sys kb cpu
  for _ in 1 2 3; do
    /usr/bin/time -o "$work/time" -f "%U %S %M" "$@" >/dev/null 2>&1
    read -r user sys kb <"$work/time"
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
    if [ -z "$best_cpu" ] || awk -v a="$cpu" -v b="$best_cpu" 'BEGIN { exit !(a < b) }'; then
      best_cpu=$cpu
      result="$cpu $kb"
    fi
  done
  echo "$result"
}
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }
div() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.1f", a / b; else print "-" }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "-" }'; }

echo "PDF into G4 fax pages: TelquinSrv SaveFax beside gs -sDEVICE=tiffg4 -r204x196"
echo "($(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg); best of three by CPU time)"
printf '%-10s %5s | %7s %8s %11s %14s | %7s %11s %7s | %7s\n' producer pages cpu_s reader_s \
  pages/cpu_s "peak_MB(s+r)" gs_cpu_s gs_pages/s gs_MB "vs gs"
for p in "${producers[@]}"; do
  for n in 10 100; do
    pdf=$work/$n/$p.pdf
    read -r gs_cpu gs_kb < <(timed gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=tiffg4 \
      -r204x196 -sOutputFile="$work/gs.tif" "$pdf")
    gs_pages=$(tiffinfo "$work/gs.tif" 2>/dev/null | grep -c 'Image Width')
    gs_rate=$(div "$gs_pages" "$gs_cpu")
    # Three jobs in one server, as TelquinSrv converts one job after another.
    line=$("$bench" "$pdf" --jobs 3)
    rate=$(field pages_per_best_cpu_s "$line")
    printf '%-10s %5s | %7s %8s %11s %14s | %7s %11s %7s | %7s\n' "$p" "$(field pages "$line")" \
      "$(field best_cpu_s "$line")" "$(field reader_cpu_s "$line")" "$rate" "$(field peak_mb "$line")+$(field reader_peak_mb "$line")" \
      "$gs_cpu" "$gs_rate" "$(div "$gs_kb" 1024)" "$(ratio "$rate" "$gs_rate")"
  done
done
echo "(cpu_s: the server's and its PDF reading process's, reader_s the reading process's part;"
echo " peak_MB: the server process + the PDF reading process; gs pages counted in its TIFF)"
