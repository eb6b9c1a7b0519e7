#!/usr/bin/env bash
# The main job: builds the programs, then runs TelquinSrv in the foreground on a
# demo folder of its own under build-demo/ (settings store, run directory,
# program folder), and shows its message log as it grows.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DTELQUIN_TESTS=OFF
cmake --build build-demo -j"$(nproc)" --target TelquinSrv telquin-reg telquin-log

demo=$PWD/build-demo/demo
rm -rf "$demo"
mkdir -p "$demo/home" "$demo/run"
export TELQUIN_HOME=$demo/home TELQUIN_REGISTRY=$demo/registry.db TELQUIN_FAXDB=$demo/fax.db
export TELQUIN_TICK_MS=${TELQUIN_TICK_MS:-1000}
bin=$PWD/build-demo/bin
key='HKLM\SOFTWARE\Orbiston\Telquin'
"$bin/telquin-reg" set "$key\\RunInfo" "Run Directory" "$demo/run"
"$bin/telquin-reg" set "$key\\Control" DetailedLogging True

echo "demo folder: $demo"
"$bin/TelquinSrv" --ticks "${DEMO_TICKS:-6}" &
server=$!
sleep 0.3
"$bin/telquin-log" -f &
viewer=$!
wait "$server" || status=$?
sleep 0.5
kill "$viewer" 2>/dev/null || true
wait "$viewer" 2>/dev/null || true
exit "${status:-0}"
