#!/usr/bin/env bash
# Runs the quickstart against the local emulator and prints what the emulator
# received. The emulator serves TLS with a certificate of its own and refuses
# calls without an access token, so the quickstart takes the path it takes on
# the platform: default credentials (a token from the metadata server) over
# TLS, with no credential code. `tools/dev demo` calls it inside the build environment with the
# build directory that holds both programs. Nothing is left running: the
# emulator is stopped on every way out.
set -euo pipefail

build=${1:?usage: examples/demo.sh BUILD_DIR}
emulator=$build/emulator/wendax-emulator
quickstart=$build/examples/quickstart
project=${WENDAX_PROJECT:-demo-project}
out=$build/demo
mkdir -p "$out"
rm -f "$out/env" "$out/received.jsonl"

emulator_pid=""
stop_emulator() {
  if [[ -n $emulator_pid ]]; then
    kill -TERM "$emulator_pid" 2>/dev/null || true
    wait "$emulator_pid" 2>/dev/null || true
    emulator_pid=""
  fi
}
trap stop_emulator EXIT

# Ports are chosen free at run time; the emulator writes the environment that
# points an application at it once it listens.
"$emulator" --project="$project" --tls --require-auth \
  --cert-file="$out/emulator-ca.pem" --env-file="$out/env" \
  --jsonl="$out/received.jsonl" >"$out/emulator.log" 2>&1 &
emulator_pid=$!
for _ in $(seq 200); do
  [[ -f $out/env ]] && break
  if ! kill -0 "$emulator_pid" 2>/dev/null; then
    cat "$out/emulator.log" >&2
    echo "demo: the emulator did not start" >&2
    exit 1
  fi
  sleep 0.05
done
[[ -f $out/env ]] || { echo "demo: the emulator did not start in 10 s" >&2; exit 1; }

# Settings of the caller's shell that would take the quickstart off the
# default path.
unset WENDAX_PLAINTEXT WENDAX_APPLICATION_CREDENTIALS
set -a
# shellcheck disable=SC1091
. "$out/env"
set +a
echo "== wendax-emulator: gRPC over TLS $WENDAX_TRACE_ENDPOINT (access tokens required), metadata server $WENDAX_METADATA_HOST (hosting vm)"
echo "== quickstart (WENDAX_PROJECT=$project)"
status=0
start=$(date +%s%N)
WENDAX_PROJECT=$project "$quickstart" || status=$?
end=$(date +%s%N)
echo "   finished in $(( (end - start) / 1000000 )) ms with exit code $status"

stop_emulator
echo
sed -n '/^== Traces/,$p' "$out/emulator.log"
echo
echo "Every request, as JSON Lines: ${out#"$PWD"/}/received.jsonl"
exit "$status"
