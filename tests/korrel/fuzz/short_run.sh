#!/usr/bin/env bash
# A short, fixed run of the package-file fuzz target.
#   short_run.sh FUZZER CFB_TOOL RUNS
# Seeds: the packages the target writes through the library (PACKAGE_FUZZ_SEEDS) and a few
# damaged ones made with our cfb tool (a "Contents" declaring 4 GiB, "MAPI_DATA" as a
# stream, an item storage without "Contents"). New inputs go to a fresh work folder in the
# current directory.
set -euo pipefail
fuzzer=$1 cfb=$2 runs=$3
rm -rf work tree seeds
mkdir -p work seeds tree/1.0/Folders/f tree/1.0/Items/huge tree/1.0/Items/stream tree/1.0/Items/empty
printf '\x10\x07\x00\x00\xff\xff\xff\xff' > tree/1.0/Items/huge/Contents
printf '\x10\x07\x00\x00\xff\xff\xff\x7f' > tree/1.0/Folders/f/Contents
printf '\x10\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x14\x00\x00\x00' \
    > tree/1.0/Items/stream/Contents
head -c 3000 /dev/zero > tree/1.0/Items/stream/MAPI_DATA
"$cfb" create seeds/damaged.krl tree
export PACKAGE_FUZZ_SEEDS=$PWD/seeds
exec "$fuzzer" -runs="$runs" -seed=1 -max_len=262144 -timeout=10 -rss_limit_mb=2048 work seeds
