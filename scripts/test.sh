#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test:
#  0. clang-format over every C++ file;
#  1. a Debug build with ASan and UBSan, all tests (fuzz corpora replayed too);
#  2. the headless build (no Qt at all), so a stray GUI dependency of the
#     server or the mail core fails here;
#  3. as root, our fax lines against HylaFAX (tests/interop/hylafax.sh, which
#     installs hylafax-server/hylafax-client itself, no daemon started);
#  4. as root, the Debian packages end to end (scripts/package-test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

# Formatting first: it is the cheapest check.
if ! git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror; then
  echo "clang-format: the files above are not formatted (run clang-format -i on them)" >&2
  exit 1
fi

jobs=$(nproc)
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DTELQUIN_SANITIZE=ON
cmake --build build-test -j"$jobs"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-test && ctest --output-on-failure -j"$jobs" --timeout 600)
# Skips itself (saying why) unless root.
./tests/interop/hylafax.sh build-test

cmake -S . -B build-headless -DCMAKE_BUILD_TYPE=Release -DTELQUIN_GUI=OFF -DTELQUIN_TESTS=OFF
cmake --build build-headless -j"$jobs"

./scripts/package-test.sh
echo "all tests passed"
