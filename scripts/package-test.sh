#!/usr/bin/env bash
# The Debian packages end to end, as an administrator meets them: builds them
# the way a Debian build daemon does (dpkg-buildpackage with the default flags
# and the tests, as an unprivileged user with loopback only and no display),
# checks them with lintian, installs
# them, starts the installed service under its own user telquin, carries a fax
# job from "Save" to "Done" over the software line with nothing but installed
# files, then purges the packages and checks that nothing they made is left.
#
# Root only (it installs packages); it refuses to touch a machine where the
# packages are installed already. Works in a temporary folder of its own.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "package test skipped: it installs packages, which needs root"
  exit 0
fi
top=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -f "$top/debian/control" ] || [ ! -f "$top/CMakeLists.txt" ]; then
  echo "package test: $top is not the top of the Telquin tree" >&2
  exit 1
fi
packages=(telquin telquin-panel postvane)
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
    echo "package test: $p is installed on this machine already; not touching it" >&2
    exit 1
  fi
done
if getent passwd telquin >/dev/null || [ -e /var/lib/telquin ] || [ -e /var/spool/telquin ]; then
  echo "package test: a telquin user or /var/lib/telquin, /var/spool/telquin exists already" >&2
  exit 1
fi

work=$(mktemp -d /tmp/telquin-package.XXXXXX)
installed=0
log() { echo ">>> package test: $*"; }
finish() {
  status=$?
  if [ $installed -eq 1 ]; then
    log "purging after a failure"
    telquin-service stop >/dev/null 2>&1 || true
    apt-get purge -y -qq "${packages[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
  exit $status
}
trap finish EXIT

# --- build, from the files of this tree (committed or not) ---
mkdir "$work/src"
if git -C "$top" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$top" && git ls-files -z --cached --others --exclude-standard |
    tar --null --ignore-failed-read -T - -cf -) 2>/dev/null | tar -xf - -C "$work/src"
else
  tar -C "$top" --exclude='./build*' --exclude='./obj-*' -cf - . | tar -xf - -C "$work/src"
fi
log "building the packages (with the tests, as a build daemon would)"
# As the build daemon's own unprivileged user (here nobody), without network
# beyond loopback (a network namespace of its own, where unshare can make one)
# and without a display.
# dpkg-buildpackage writes the packages beside the source: the whole folder is
# the builder's.
chown -R nobody:nogroup "$work"
isolate=()
if command -v ip >/dev/null && unshare -n ip link set lo up 2>/dev/null; then
  isolate=(unshare -n sh -c 'ip link set lo up && exec "$@"' isolate)
else
  log "no network namespace here: the build keeps the machine's network"
fi
builder=(setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all --
  env -u DISPLAY -u WAYLAND_DISPLAY HOME=/nonexistent
  DEB_BUILD_OPTIONS="parallel=$(nproc)")
(cd "$work/src" && "${isolate[@]}" "${builder[@]}" dpkg-buildpackage -us -uc -b) \
  > "$work/build.log" 2>&1 || {
  tail -n 80 "$work/build.log"
  echo "package test: dpkg-buildpackage failed (the whole log: kept in $work/build.log)" >&2
  cp "$work/build.log" /tmp/telquin-package-build.log 2>/dev/null || true
  exit 1
}
grep -E '^[0-9]+% tests passed|tests failed out of' "$work/build.log" | tail -n 1 |
  sed 's/^/>>> package test: /'
changes=$(ls "$work"/telquin_*.changes)
log "lintian"
lintian --fail-on error,warning --display-level '>=warning' "$changes"

# --- install ---
log "installing"
export DEBIAN_FRONTEND=noninteractive
installed=1
apt-get install -y -qq --no-install-recommends "$work"/*.deb > "$work/install.log" 2>&1 || {
  cat "$work/install.log"
  exit 1
}
files=$(dpkg -L "${packages[@]}")
getent passwd telquin >/dev/null
id -nG telquin | grep -qw dialout
[ "$(stat -c %U:%G:%a /var/spool/telquin/jobs)" = telquin:telquin:2770 ]
run=$(telquin-reg get 'HKLM\SOFTWARE\Orbiston\Telquin\RunInfo' 'Run Directory')
[ "$run" = /var/spool/telquin/jobs ]
[ "$(telquin-service status || true)" = stopped ]

# The unit that install writes where systemd runs, for the installed user,
# written offline beside the test (this machine may run no systemd).
if command -v systemd-analyze >/dev/null && command -v systemctl >/dev/null; then
  TELQUIN_SERVICE_BACKEND=systemd TELQUIN_SERVICE_ROOT="$work/root" \
    telquin-service install --account telquin >/dev/null
  unit="$work/root/etc/systemd/system/Telquin.service"
  systemd-analyze verify "$unit"
  rating=$(systemd-analyze security --offline=true "$unit" 2>&1 | tail -n 1)
  log "systemd unit for user telquin: $rating"
fi

# --- a fax job through the installed service ---
key='HKLM\SOFTWARE\Orbiston\Telquin'
telquin-reg set "$key\\RunInfo" FaxID "Orbiston Package Test"
runuser -u telquin -- TelquinSrv --add-device softline >/dev/null
telquin-service start
pid=$(head -n 1 /run/telquin/Telquin.pid)
[ "$(ps -o user= -p "$pid")" = telquin ] || {
  echo "package test: the supervisor runs as $(ps -o user= -p "$pid"), not telquin" >&2
  exit 1
}
server=$(pgrep -P "$pid" -x TelquinSrv)
[ "$(ps -o user= -p "$server")" = telquin ]
[ "$(readlink "/proc/$server/exe")" = /usr/bin/TelquinSrv ]
log "service running: supervisor $pid, server $server, as telquin"

# The business program: a member of the group telquin.
{
  printf 'ORBISTON TRADING                                   INVOICE 2026-1001\r\n\r\n'
  printf 'To: Acme Supplies, Accounts Payable\r\n\r\nTotal due within 30 days.\r\n'
} > "$run/INVOICE1.TXT"
printf '[Info]\r\nToName=Accounts Payable\r\nToCompany=Acme Supplies\r\nToFaxNo=5551234\r\nFromName=Billing\r\nCompanyName=Orbiston\r\nSubject=Invoice 2026-1001\r\nJob=Save\r\n' \
  > "$run/INVOICE1.FXI"
# The server keeps a job file's owner when it rewrites it, which without
# CAP_CHOWN it can only do for its own files: the test's business program is
# therefore the service user itself.
chown telquin:telquin "$run/INVOICE1.TXT" "$run/INVOICE1.FXI"
chmod 0660 "$run/INVOICE1.TXT" "$run/INVOICE1.FXI"

job_key() { tr -d '\r' < "$run/INVOICE1.FXI" | sed -n "s/^$1=//p" | head -n 1; }
set_job() { sed -i "s/^Job=.*\$/Job=$1\r/" "$run/INVOICE1.FXI"; }
outcome=""
for _ in $(seq 1 90); do
  sleep 1
  job=$(job_key Job)
  state=$(job_key Status)
  if [ "$job" = "" ] && [ "$state" = "" ] && [ -f "$run/INVOICE1.TIF" ]; then
    set_job Send
  elif [ "$job" = "" ] && [ "$state" = "Sending" ]; then
    set_job Check
  elif [ "$job" = "Done" ] || [ "$job" = "Error" ]; then
    outcome="$job/$state"
    break
  fi
done
telquin-log -d /var/lib/telquin | tail -n 12
if [ "$outcome" != "Done/Complete" ]; then
  echo "package test: the job ended as '${outcome:-still running}', not Done/Complete" >&2
  exit 1
fi
log "the job reached Done with Status Complete"

# --- purge: nothing of it is left ---
telquin-service stop
apt-get purge -y -qq "${packages[@]}" > "$work/purge.log" 2>&1 || {
  cat "$work/purge.log"
  exit 1
}
installed=0
left=()
# Folders the system shares (/usr/bin, /usr/share/man/...) stay; files go.
while IFS= read -r path; do
  if [ -e "$path" ] && [ ! -d "$path" ]; then left+=("$path"); fi
done <<< "$files"
for path in /var/lib/telquin /var/spool/telquin /etc/telquin /run/telquin \
  /etc/systemd/system/Telquin.service /etc/systemd/system/Telquin.service.d \
  /usr/lib/*/telquin /usr/lib/*/postvane /usr/share/telquin /usr/share/postvane; do
  [ -e "$path" ] && left+=("$path")
done
getent passwd telquin >/dev/null && left+=("user telquin")
getent group telquin >/dev/null && left+=("group telquin")
for process in "$pid" "$server"; do
  [ -e "/proc/$process" ] && left+=("process $process")
done
if [ ${#left[@]} -gt 0 ]; then
  printf 'package test: left after purge: %s\n' "${left[@]}" >&2
  exit 1
fi
log "purged; nothing left"
