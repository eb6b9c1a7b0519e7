#!/usr/bin/env bash
# Our fax lines against HylaFAX, a second fax implementation we did not
# write: faxgetty receiving from our Class 1 line, faxq/faxsend sending to
# it, over the emulated modem pair, with error correction on and off.
#
# Needs root (HylaFAX's daemons switch to user uucp and want their modem
# under /dev). Installs hylafax-server and hylafax-client when they are
# missing, with no daemon started by the packages. Everything else is
# private to this run: a copy of the spool in a temporary folder, faxq and
# hfaxd (on a free port of 127.0.0.1) started from it, the modem's name
# /dev/ttyTQ<pid>; all removed at the end.
#
# usage: tests/interop/hylafax.sh [BUILD_DIR] [GTEST_FILTER]
#   BUILD_DIR: a build with tests (default build-test)
# Exits 0 when every case passed or when it cannot run here (it says why),
# nonzero naming the cases that failed.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-test}
filter=${2:-*}

if [ "$(id -u)" -ne 0 ]; then
  echo "hylafax interop: skipped: needs root (HylaFAX's daemons and /dev/ttyTQ*)"
  exit 0
fi

have_packages() {
  for p in hylafax-server hylafax-client; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || return 1
  done
}
if ! have_packages; then
  echo "hylafax interop: installing hylafax-server hylafax-client"
  # The packages start faxq, hfaxd and a mail server; none of them may run
  # here (a policy-rc.d of our own refuses them unless one is there).
  policy_made=
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    policy_made=1
  fi
  status=0
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    hylafax-server hylafax-client >/dev/null || status=$?
  [ -n "$policy_made" ] && rm -f /usr/sbin/policy-rc.d
  if [ $status -ne 0 ] || ! have_packages; then
    echo "hylafax interop: skipped: Debian packages hylafax-server hylafax-client cannot be installed"
    exit 0
  fi
fi

for program in "$build/tests/hylafax_interop_test" /usr/sbin/faxq /usr/sbin/faxgetty /usr/sbin/hfaxd \
  /usr/bin/sendfax; do
  if [ ! -x "$program" ]; then
    echo "hylafax interop: FAILED: $program is missing (build the tests first)" >&2
    exit 1
  fi
done

work=$(mktemp -d /tmp/telquin-hylafax.XXXXXX)
chmod 755 "$work"
spool=$work/spool
device=ttyTQ$$
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -f "/dev/$device" "/dev/$device.new" "/var/lock/LCK..$device"
  if [ -n "${KEEP_HYLAFAX_SPOOL:-}" ]; then
    echo "hylafax interop: kept $work (spool, logs)"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# The spool as the package made it, with the configuration that Debian
# keeps in /etc/hylafax (its start script copies it there too).
cp -a /var/spool/hylafax "$spool"
cp -a /etc/hylafax/. "$spool/etc/"
rm -f "$spool"/FIFO* "$spool"/etc/config.* "$spool"/recvq/* "$spool"/sendq/* "$spool"/doneq/* \
  "$spool"/docq/* "$spool"/log/* "$spool"/status/*
# hfaxd lets in the clients of 127.0.0.1 only, without a password.
printf '127.0.0.1\nlocalhost\n' >"$spool/etc/hosts.hfaxd"
chmod 600 "$spool/etc/hosts.hfaxd"
chown uucp "$spool/etc/hosts.hfaxd"
chmod 755 "$spool/etc"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

faxq -D -q "$spool" >"$work/faxq.log" 2>&1 &
pids+=($!)
hfaxd -d -q "$spool" -l 127.0.0.1 -i "$port" >"$work/hfaxd.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  [ -p "$spool/FIFO" ] && ss -ltn "sport = :$port" | grep -q LISTEN && break
  sleep 0.2
done
if [ ! -p "$spool/FIFO" ]; then
  echo "hylafax interop: FAILED: faxq did not start (see $work/faxq.log)" >&2
  KEEP_HYLAFAX_SPOOL=1
  exit 1
fi

echo "hylafax interop: spool $spool, modem /dev/$device, hfaxd on 127.0.0.1:$port"
status=0
HYLAFAX_SPOOL=$spool HYLAFAX_DEVICE=$device HYLAFAX_HOST=127.0.0.1:$port \
  "$build/tests/hylafax_interop_test" --gtest_filter="$filter" >"$work/test.log" 2>&1 || status=$?
grep -E '^\[ +(RUN|OK|FAILED|SKIPPED) +\]|^\[  PASSED  \]|^\[  FAILED  \]' "$work/test.log" || true
if [ $status -ne 0 ]; then
  grep -B2 -A12 'Failure$' "$work/test.log" >&2 || tail -40 "$work/test.log" >&2
  KEEP_HYLAFAX_SPOOL=1  # HylaFAX's session logs are in its log/ folder
  echo "hylafax interop: FAILED: the cases marked FAILED above (whole log: $work/test.log)" >&2
  exit 1
fi
if grep -q '^\[  SKIPPED \]' "$work/test.log"; then
  grep -A2 '^\[  SKIPPED \]' "$work/test.log" | head -5 >&2
  echo "hylafax interop: FAILED: cases skipped although the spool was set up" >&2
  exit 1
fi
echo "hylafax interop: passed"
