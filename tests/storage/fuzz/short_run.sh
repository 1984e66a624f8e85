#!/usr/bin/env bash
# A short, fixed run of the compound-file fuzz target.
#   short_run.sh FUZZER CFB_TOOL RUNS CORPUS_DIR...
# Seeds: a file written by our cfb tool, the regression inputs, and the corpus folders
# that exist. New inputs go to a fresh work folder in the current directory.
set -euo pipefail
fuzzer=$1 cfb=$2 runs=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf work tree seeds
mkdir -p work seeds tree/Item/MAPI_DATA
printf 'contents' > tree/Item/Contents
head -c 5000 /dev/zero > tree/Item/MAPI_DATA/body
"$cfb" create seeds/ours.cfb tree
dirs=(seeds "$here/regressions")
for d in "$@"; do [ -d "$d" ] && dirs+=("$d"); done
exec "$fuzzer" -runs="$runs" -seed=1 -max_len=262144 -timeout=10 -rss_limit_mb=2048 work "${dirs[@]}"
