#!/usr/bin/env bash
# A short, fixed run of a fuzz target whose seeds are files kept in the source tree.
#   fuzz_short_run.sh FUZZER RUNS MAX_LEN SEED_DIR...
# New inputs go to a fresh work folder in the current directory; the seed folders are only
# read.
set -euo pipefail
fuzzer=$1 runs=$2 max_len=$3
shift 3
rm -rf work
mkdir -p work
exec "$fuzzer" -runs="$runs" -seed=1 -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 work "$@"
