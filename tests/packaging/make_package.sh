#!/usr/bin/env bash
# Makes the Debian package of a build tree once for the tests of the installed system.
# usage: make_package.sh BUILD_DIR DEB   (DEB: where the package goes)
set -euo pipefail
build=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
# shellcheck source=tests/packaging/installed_tree.sh
source "$(dirname "${BASH_SOURCE[0]}")/installed_tree.sh"
make_package "$build"
mkdir -p "$(dirname "$2")"
mv "$deb" "$2"
