#!/usr/bin/env bash
# The Debian package as a person installs it: cpack builds it from the build tree; its file
# list holds the programs, libraries, data, help, icons and desktop entries (and nothing
# outside /usr and /etc/xdg/autostart); the desktop and autostart entries pass
# desktop-file-validate; extracted into a temporary root (dpkg-deb -x, no root rights), the
# installed Plenara started by a new user (fresh HOME, XDG folders and platform root) prepares
# the user, reaches the tray and ends on SIGTERM with exit code 0. A user who has a profile
# keeps it as it is.
#
# usage: package_test.sh BUILD_DIR [DEB]   (DEB: the package made already; else cpack makes it)
set -euo pipefail
build=$(cd "$1" && pwd)
tmp=$(mktemp -d)
plenara_pid=
cleanup() {
    if [ -n "$plenara_pid" ]; then kill -KILL "$plenara_pid" 2>/dev/null || true; fi
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
# shellcheck source=tests/packaging/installed_tree.sh
source "$(dirname "${BASH_SOURCE[0]}")/installed_tree.sh"

# 1. The package.
make_package "$build" "${2:-}"

# 2. Its files.
dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$tmp/files"
expected=(
    /usr/bin/desk /usr/bin/plenara /usr/bin/store /usr/bin/korrelctl /usr/bin/plenaractl
    /usr/bin/reg /usr/bin/comcall /usr/bin/regsvr32
    /usr/lib/plenara/Plenara /usr/lib/plenara/libLibVelmora.so /usr/lib/plenara/libredemption.so
    /usr/lib/plenara/libplatform_win.so /usr/lib/plenara/libplatform_com.so
    /usr/lib/plenara/libplatform_storage.so /usr/lib/plenara/libplatform_db.so
    /usr/lib/plenara/libplatform_mapi.so /usr/lib/plenara/English.ini /usr/lib/plenara/korrel.mdb
    /usr/lib/plenara/Create_new_Plenara.htm /usr/lib/plenara/Management_panel.htm
    /usr/lib/plenara/Create_Event_from_Plenara.htm /usr/lib/plenara/help/plenara-help.css
    /usr/lib/plenara/help/plenara-wizard-1.png
    /usr/lib/korrel/libkorrel.so /usr/lib/korrel/korrel.mdb
    /usr/share/applications/desk.desktop /usr/share/applications/plenara.desktop
    /usr/share/icons/hicolor/scalable/apps/desk.svg /usr/share/icons/hicolor/scalable/apps/plenara.svg
    /etc/xdg/autostart/plenara.desktop
)
for file in "${expected[@]}"; do
    grep -qxF "$file" "$tmp/files" || fail "the package lacks $file"
done
stray=$(grep -vE '^/(usr/(bin|lib/plenara|lib/korrel|share/applications|share/icons)(/|$)|usr/?$|usr/lib/?$|usr/share/?$|etc/?$|etc/xdg/?$|etc/xdg/autostart(/|$))' "$tmp/files" || true)
[ -z "$stray" ] || fail "files outside the installation's folders: $stray"
dpkg-deb -I "$deb" conffiles | grep -qxF /etc/xdg/autostart/plenara.desktop ||
    fail "the autostart entry is no conffile"
dpkg-deb -f "$deb" Depends | grep -q libqt6widgets6 || fail "no dependency on Qt's widgets"

# 3. The installed tree and its desktop entries.
extract_package
desktop-file-validate "$root/usr/share/applications/desk.desktop" \
    "$root/usr/share/applications/plenara.desktop" "$root/etc/xdg/autostart/plenara.desktop" ||
    fail "desktop-file-validate"

# 4. A new user's first start of the installed Plenara.
reg=$root/usr/bin/reg
store=$root/usr/bin/store
# start_until_started USER: starts the installed Plenara, waits until it says it has started
# (the FirstStart value it writes at the end of its start-up), ends it with SIGTERM and
# checks its exit code.
start_until_started() {
    AS_USER_EXEC=1 as_user "$1" "$root/usr/bin/plenara" >"$tmp/$1.out" 2>&1 &
    plenara_pid=$!
    local deadline=$((SECONDS + 40))
    until [ "$(registry_value "$1" 'HKCU\Software\Velmora\Plenara' FirstStart)" = 1 ]; do
        kill -0 "$plenara_pid" 2>/dev/null || { cat "$tmp/$1.out"; fail "Plenara ended during its start-up ($1)"; }
        [ $SECONDS -lt $deadline ] || { cat "$tmp/$1.out"; fail "Plenara did not start within 40 s ($1)"; }
        sleep 0.2
    done
    kill -TERM "$plenara_pid"
    local rc=0
    wait "$plenara_pid" || rc=$?
    plenara_pid=
    [ $rc -eq 0 ] || { cat "$tmp/$1.out"; fail "Plenara ended with $rc on SIGTERM ($1)"; }
}

start_until_started newuser
[ "$(registry_value newuser 'HKCU\Software\Velmora\Setup' Installation)" = "$root/usr" ] ||
    fail "the first start did not note the installation"
[ "$(as_user newuser "$reg" query 'HKLM\Software\Microsoft\Windows\CurrentVersion\App Paths\outlook.exe' /ve |
    awk '$1 == "(Default)" { print $3 }')" = "$root/usr/bin/desk" ] || fail "desk is not registered as outlook.exe"
[ "$(as_user newuser "$store" profile list)" = "Outlook (default)" ] || fail "no default profile \"Outlook\""
as_user newuser "$store" folders | grep -q '^\\\\Personal Folders\\Calendar ' ||
    fail "the new profile has no personal store with a calendar"
[ -f "$tmp/users/newuser/.local/share/standin/stores/personal.store" ] ||
    fail "the personal store is not in the user's platform root"

# A user with a profile of their own keeps it: no second profile, no added store.
as_user olduser "$store" profile create Mine >/dev/null
as_user olduser "$store" add --kind 0 --name "My Calendars" "$tmp/users/olduser/mine.store" >/dev/null
start_until_started olduser
[ "$(as_user olduser "$store" profile list)" = "Mine (default)" ] || fail "the user's profiles were changed"
[ "$(as_user olduser "$store" folders | grep -c '^\\\\[^\\]*$')" = 1 ] || fail "a store was added to the user's profile"
echo "package test passed: $(basename "$deb"), $(wc -l <"$tmp/files") entries"
