#!/usr/bin/env bash
# A short, fixed run of the iCalendar fuzz target.
#   short_run.sh FUZZER RUNS
# Seeds: the calendar objects in regressions/ (as the store and other clients write them).
# New inputs go to a fresh work folder in the current directory.
set -euo pipefail
fuzzer=$1 runs=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf work
mkdir -p work
exec "$fuzzer" -runs="$runs" -seed=1 -max_len=65536 -timeout=10 -rss_limit_mb=2048 work "$here/regressions"
