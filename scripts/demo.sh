#!/usr/bin/env bash
# The main job: builds the programs, then runs TelquinSrv in the foreground on a
# demo folder of its own under build-demo/ (settings store, run directory,
# program folder, fax store with the software line), and plays the business
# program: it drops INVOICE1.TXT and INVOICE1.FXI ("Save"), sets "Send" once
# the pages are made, "Check" once the fax is queued, and waits for "Done".
# The message log is shown live as it grows.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DTELQUIN_TESTS=OFF
cmake --build build-demo -j"$(nproc)" --target TelquinSrv telquin-reg telquin-log

demo=$PWD/build-demo/demo
run=$demo/run
rm -rf "$demo"
mkdir -p "$demo/home" "$run"
export TELQUIN_HOME=$demo/home TELQUIN_REGISTRY=$demo/registry.db TELQUIN_FAXDB=$demo/fax.db
export TELQUIN_TICK_MS=${TELQUIN_TICK_MS:-1000}
bin=$PWD/build-demo/bin
key='HKLM\SOFTWARE\Orbiston\Telquin'
"$bin/telquin-reg" set "$key\\RunInfo" "Run Directory" "$run"
"$bin/telquin-reg" set "$key\\RunInfo" "FaxID" "Orbiston Demo"
"$bin/telquin-reg" set "$key\\Control" DetailedLogging "${DEMO_DETAIL:-False}"
"$bin/TelquinSrv" --add-device softline

# The business program's part: a document and its job file, Job written last.
{
  printf 'ORBISTON TRADING                                   INVOICE 2026-1001\r\n\r\n'
  printf 'To: Acme Supplies, Accounts Payable\r\n\r\n'
  printf '%-50s %8s %10s\r\n' "Item" "Qty" "Amount"
  for i in $(seq 1 12); do printf '%-50s %8d %10.2f\r\n' "Widget type $i" "$i" "$((i * 17)).50"; done
  printf '\r\nTotal due within 30 days.\r\n\fPage two: terms and conditions.\r\n'
} > "$run/INVOICE1.TXT"
printf '[Info]\r\nToName=Accounts Payable\r\nToCompany=Acme Supplies\r\nToFaxNo=5551234\r\nFromName=Billing\r\nCompanyName=Orbiston\r\nSubject=Invoice 2026-1001\r\nJob=Save\r\n' \
  > "$run/INVOICE1.FXI"

job_key() { tr -d '\r' < "$run/INVOICE1.FXI" | sed -n "s/^$1=//p" | head -n 1; }
set_job() { sed -i "s/^Job=.*\$/Job=$1\r/" "$run/INVOICE1.FXI"; }

echo "demo folder: $demo"
"$bin/TelquinSrv" &
server=$!
for _ in $(seq 1 50); do [ -f "$demo/home/Telquin.log" ] && break; sleep 0.1; done
"$bin/telquin-log" -f &
viewer=$!
stop() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  sleep 0.7
  kill "$viewer" 2>/dev/null || true
  wait "$viewer" 2>/dev/null || true
}
trap stop EXIT

status=1
for _ in $(seq 1 $((120 * 1000 / TELQUIN_TICK_MS))); do
  sleep "$(awk "BEGIN { print $TELQUIN_TICK_MS / 1000 }")"
  job=$(job_key Job); state=$(job_key Status)
  if [ "$job" = "" ] && [ "$state" = "" ] && [ -f "$run/INVOICE1.TIF" ]; then
    echo ">>> demo: pages made ($run/INVOICE1.TIF); setting Job=Send"
    set_job Send
  elif [ "$job" = "" ] && [ "$state" = "Sending" ]; then
    echo ">>> demo: fax queued as FaxID $(job_key FaxID); setting Job=Check"
    set_job Check
  elif [ "$job" = "Done" ] || [ "$job" = "Error" ]; then
    echo ">>> demo: Job=$job, Status=$state"
    [ "$job" = "Done" ] && [ "$state" = "Complete" ] && status=0
    break
  fi
done
stop
trap - EXIT
for image in "$demo"/spool/*; do
  case "$(basename "$image")" in out-*) ;; *) [ -f "$image" ] && echo ">>> demo: received fax image: $image" ;; esac
done
[ $status -eq 0 ] && echo ">>> demo: the job reached Done with Status Complete" \
  || echo ">>> demo: the job did not reach Done/Complete" >&2
exit $status
