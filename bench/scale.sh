#!/usr/bin/env bash
# The scale run: histories of the size a real office reaches, each figure
# beside its floor or anchor, from one Release build.
#
#   bench/scale.sh [BUILD_DIR]     (default build-bench)
#
# - store_scale_bench: a scan tick over 50,000 idle job files whose faxes are
#   in the store (floor: reading every job file once); ClearLog deleting
#   10,000 entries; GetFaxStatus on stores of 1,000 to 1,000,000 faxes
#   (anchor: one primary-key SELECT).
# - fax_display_bench: the Fax Status display refreshed on a log of 100,000
#   faxes (floor: one query of the rows in view).
# - lines_bench: 100 one-page faxes over 1 and over 4 paced software lines.
# - shared_queue_bench: 300 one-page jobs through real servers: SQLite and
#   PostgreSQL for one server, 1 x 2 and 3 x 2 lines on one PostgreSQL queue.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTELQUIN_BENCH=ON -DTELQUIN_TESTS=OFF
fi
targets=(store_scale_bench lines_bench shared_queue_bench TelquinSrv)
grep -q '^TELQUIN_GUI:BOOL=ON' "$build/CMakeCache.txt" && targets+=(fax_display_bench)
cmake --build "$build" --target "${targets[@]}" -j"$(nproc)"

bin=$build/bin
echo "== fax store at scale"
"$bin/store_scale_bench" --benchmark_counters_tabular=true
if [ -x "$bin/fax_display_bench" ]; then
  echo "== fax display on 100,000 faxes"
  QT_QPA_PLATFORM=offscreen "$bin/fax_display_bench"
fi
echo "== lines"
"$bin/lines_bench" --benchmark_counters_tabular=true
echo "== shared queue"
"$bin/shared_queue_bench"
