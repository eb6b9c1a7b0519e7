#!/usr/bin/env bash
# Installs from Debian's packages whatever the build, the tests and the demo need
# and is not there yet. Safe to run again.
set -euo pipefail

packages=(
  cmake g++ make pkg-config clang-format
  libsqlite3-dev libleptonica-dev libtiff-dev libpng-dev libjpeg-dev libgif-dev libwebp-dev
  libfreetype-dev libfontconfig-dev fonts-dejavu-core fonts-liberation
  libspandsp-dev libsofia-sip-ua-dev libcurl4-openssl-dev libgmime-3.0-dev libpq-dev libpoppler-private-dev zlib1g-dev
  qt6-base-dev libgl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-aiosmtpd openssl libtiff-tools poppler-utils sqlite3 systemd strace postgresql
  build-essential dpkg-dev debhelper lintian procps iproute2 util-linux
  # PDF files as other producers make them, for the PDF tests
  enscript ghostscript python3-reportlab python3-cairo qpdf valgrind
  # independent fax software, a test peer of the fax lines
  efax
  # SIP peers of the SIP lines' tests: a registrar, a scripted far end, a decoder
  kamailio sip-tester tshark
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
