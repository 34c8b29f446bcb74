#!/usr/bin/env bash
# Builds tools/install-check/install_check.cc against the package installed
# under PREFIX twice, as another project would: with CMake's find_package and
# with pkg-config and a plain compiler command. Runs both builds, with no
# LD_LIBRARY_PATH, against the installed emulator.
#
#   check.sh PREFIX WORK_DIR
set -euo pipefail
[[ $# -eq 2 ]] || { echo "usage: check.sh PREFIX WORK_DIR" >&2; exit 2; }
prefix=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd -P)
unset LD_LIBRARY_PATH
mkdir -p "$work"

echo "== find_package(wendax-cloud-cpp) under $prefix"
cmake -S "$here" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake-configure.log" ||
  { cat "$work/cmake-configure.log" >&2; exit 1; }
cmake --build "$work/cmake"

echo "== pkg-config under $prefix"
libdir=$(find "$prefix" -name wendax_otel_export.pc -printf '%h\n' | head -n 1)
[[ -n $libdir ]] || { echo "no wendax_otel_export.pc under $prefix" >&2; exit 1; }
export PKG_CONFIG_PATH=$libdir
modules=(wendax_otel_export wendax_iam_v3_protos wendax_rpc_code_protos)
# The installed libraries are not on the system's search path: the program
# carries the package's lib directory as its run-time path.
# shellcheck disable=SC2046
c++ -std=c++17 -o "$work/install_check_pkgconfig" "$here/install_check.cc" \
  $(pkg-config --cflags --libs "${modules[@]}") \
  -Wl,-rpath,"$(pkg-config --variable=libdir wendax_otel_export)"

echo "== installed wendax-emulator"
"$prefix/bin/wendax-emulator" --help | grep -q -- '--hosting'
env_file=$work/emulator.env
rm -f "$env_file"
"$prefix/bin/wendax-emulator" --env-file="$env_file" >"$work/emulator.log" 2>&1 &
emulator=$!
trap 'kill "$emulator" 2>/dev/null || true; wait "$emulator" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [[ -s $env_file ]] && break
  kill -0 "$emulator" 2>/dev/null || { cat "$work/emulator.log" >&2; exit 1; }
  sleep 0.1
done
endpoint=$(sed -n 's/^WENDAX_TRACE_ENDPOINT=//p' "$env_file")
[[ -n $endpoint ]] || { echo "the emulator wrote no endpoint" >&2; exit 1; }

for program in "$work/cmake/install_check" "$work/install_check_pkgconfig"; do
  echo "== $program"
  "$program" "$endpoint"
done
