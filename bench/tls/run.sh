#!/usr/bin/env bash
# Runs the TLS transport benchmark: a 2 GiB stream and a 2 GiB file, bare OpenSSL vs direct vs
# relay, all on loopback. Usage: bench/tls/run.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
file=${TLS_BENCH_FILE:-/tmp/drovelin_tls_bench_2g.bin}
if [[ ! -f "$file" ]]; then
  head -c $((2 << 30)) /dev/urandom >"$file"
fi
echo "load: $(cut -d" " -f1-3 /proc/loadavg)"
"$build/bin/tls_bench" all --file "$file" --relay-bin "$build/bin/drovelin-relay"
