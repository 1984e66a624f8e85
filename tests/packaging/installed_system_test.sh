#!/usr/bin/env bash
# The installed system end to end, as a person uses it on a desktop: the Debian package is built
# and extracted (installed_tree.sh); Ann, a new user whose profile holds the demo mailboxes (the
# installed `store demo`), logs in on an X server (Xvfb): Plenara starts from its autostart entry
# and desk from its menu entry. Through the keyboard (XTEST, scripts/x11-shot) she opens
# Plenara > New Plenara folder... in desk, picks her own and Bob's calendar, names them, takes
# the proposed colours and target, and finishes: desk shows the new folder with every
# appointment of both. Another process (the installed store tool) changes one of Bob's
# appointments: the change reaches its copy. Ann edits a copy in desk's editor and saves it: the
# change reaches her own calendar.
#
# Xvfb has no window manager: where a person would click a window to give it the keyboard, the
# test gives it the focus itself (x11-shot focus). Every wait polls what the step changes (a
# window, the store's items, the registry, the debug log) with a deadline.
#
# usage: installed_system_test.sh BUILD_DIR SCREENSHOT_DIR [DEB]
#   The screenshots of the steps go into SCREENSHOT_DIR (tour-1-wizard.png ... tour-7-changed.png). DEB: the package made
#   already; else cpack makes it. With KEEP_E2E=1 the temporary folder (the user's home with
#   the programs' logs) stays for a look after a failure.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "$1" && pwd)
shots=$2
mkdir -p "$shots"
command -v Xvfb >/dev/null || { echo "Xvfb is missing (scripts/bootstrap)"; exit 77; }
tmp=$(mktemp -d)
pids=()     # the X server and Plenara: they run through the whole session
others=()   # desk's processes, which may hand over to one another
plenara_pid=
desk_pid=
cleanup() {
    local pid
    for pid in "${pids[@]}" "${others[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    # The killed programs are gone before their files: the children are waited for, and a
    # desk that COM started is given up to 5 s to leave the process table.
    for pid in "${pids[@]}" "${others[@]}"; do
        wait "$pid" 2>/dev/null || true
        for _ in $(seq 50); do alive "$pid" || break; sleep 0.1; done
    done
    [ -n "${KEEP_E2E:-}" ] || rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
    echo "FAILED: $*" >&2
    local out
    for out in "$tmp"/*.out; do
        [ -s "$out" ] && { echo "== $(basename "$out")" >&2; tail -20 "$out" >&2; }
    done
    exit 1
}
# shellcheck source=tests/packaging/installed_tree.sh
source "$here/installed_tree.sh"

step() { echo "[${SECONDS} s] $*"; }  # the steps and their times in the test's output
alive() { local state; state=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $state != Z* ]]; }
# wait_until SECONDS WHAT COMMAND...: runs COMMAND every 0.2 s until it succeeds; fails naming
# WHAT when SECONDS have passed or a program of the session has ended.
wait_until() {
    local seconds=$1 what=$2 pid
    local deadline=$((SECONDS + seconds))
    shift 2
    until "$@" >/dev/null 2>&1; do
        for pid in "${pids[@]}"; do alive "$pid" || fail "$what: a program of the session has ended"; done
        [ $SECONDS -lt $deadline ] || fail "$what: not within $seconds s"
        sleep 0.2
    done
}

# 1. The installed tree; Ann's profile and two settings before she logs in.
step "the package"
make_package "$build" "${3:-}"
extract_package
bin=$root/usr/bin
as_user ann "$bin/store" demo >/dev/null
settings='HKCU\Software\Velmora\Plenara'
as_user ann "$bin/reg" add "$settings" /v SyncTime /d 2 /f >/dev/null  # a pass every 2 s, not 10
as_user ann "$bin/reg" add "$settings" /v Debug /d 1 /f >/dev/null     # the debug log tells the copy's end
debug_log=$tmp/users/ann/.local/share/Velmora/Plenara/debug.log
annCalendar='\\Mailbox - Ann\Calendar'
bobCalendar='\\Mailbox - Bob\Calendar'
group='\\Mailbox - Ann\Calendar\Group'  # where the wizard proposes the new folder

# items FOLDER: "ENTRYID SUBJECT" lines; holds FOLDER SUBJECT: an item of FOLDER has SUBJECT.
items() {
    as_user ann "$bin/store" items "$1" | sed -E 's/^([0-9A-F]+)  [^ ]+ [^ ]+  [^ ]+ [^ ]+  /\1 /'
}
holds() { items "$1" | cut -d' ' -f2- | grep -qxF "$2"; }
anns=$(items "$annCalendar" | wc -l)
bobs=$(items "$bobCalendar" | wc -l)
{ [ "$anns" -gt 0 ] && [ "$bobs" -gt 0 ]; } || fail "the demo profile has no appointments for Ann and Bob"

# 2. The X server, on a display it picks itself.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" >"$tmp/xvfb.out" 2>&1 &
pids+=($!)
wait_until 10 "the X server" test -s "$tmp/display"
USER_DISPLAY=:$(cat "$tmp/display")
export USER_DISPLAY
x11() { DISPLAY=$USER_DISPLAY python3 "$here/../../scripts/x11-shot" "$@"; }
shown() { x11 window "$1"; }
gone() { ! x11 window "$1"; }
shot() { x11 grab "$shots/$1" 1180 760; }  # desk's window at the top left
logged() { grep -qF "$1" "$debug_log"; }

# start_entry NAME DESKTOP_FILE: runs the entry's command line as the session does (the
# installed programs on the PATH); its output in $tmp/NAME.out, its process id in NAME_pid.
# Plenara's joins `pids`, desk's `others`.
start_entry() {
    local command
    command=$(sed -n 's/^Exec=//p' "$2")
    [ -n "$command" ] || fail "$2 has no Exec line"
    # shellcheck disable=SC2086  # the Exec line splits into words, as the session splits it
    AS_USER_EXEC=1 as_user ann env PATH="$bin:$PATH" $command >"$tmp/$1.out" 2>&1 &
    if [ "$1" = desk ]; then others+=($!); else pids+=($!); fi
    printf -v "$1_pid" %s $!
}
started() { [ "$(registry_value ann "$settings" FirstStart)" = 1 ]; }
desk_shows() {  # COUNT: the folder in desk's window holds COUNT items
    [ "$(as_user ann "$bin/comcall" Outlook.Application 'ActiveExplorer.CurrentFolder.Items.Count')" = "$1" ]
}
menu_in_desk() {
    [ "$(as_user ann "$bin/comcall" Outlook.Application \
        'ActiveExplorer.CommandBars.Item("Menu Bar").FindControl(,,"OlGroup").Caption')" = "&Plenara" ]
}

# 3. Ann logs in: Plenara from its autostart entry (its first start registers the library and
# desk for her), then desk from the menu. Plenara adds its menu to desk's window. Plenara
# watches for desk and connects to it when it sees it: when it looks between desk's start and
# its registration as a server, COM starts a second desk for Plenara, and the one from the menu
# hands its window over to that one and ends (exit code 0). Either way one desk serves Ann.
step "Ann logs in"
start_entry plenara "$root/etc/xdg/autostart/plenara.desktop"
wait_until 40 "Plenara's first start" started
start_entry desk "$root/usr/share/applications/desk.desktop"
wait_until 40 "desk's window" shown "Calendar - Mailbox - Ann - Desk"
wait_until 40 "Plenara's menu in desk" menu_in_desk
if ! alive "$desk_pid"; then
    rc=0
    wait "$desk_pid" || rc=$?
    [ $rc -eq 0 ] || fail "desk from the menu ended with $rc"
    grep -q "desk runs already; it has opened a new window." "$tmp/desk.out" || fail "desk from the menu ended"
    desk_pid=$(sed -n 's/.* desk \([0-9]*\) started for a client (-Embedding)$/\1/p' \
        "$tmp/users/ann/.local/share/Desk/desk.log" | tail -1)
    { [ -n "$desk_pid" ] && alive "$desk_pid"; } || fail "no desk serves the session"
    others+=("$desk_pid")
    step "desk from the menu has handed over to desk $desk_pid, started by COM for Plenara"
fi

# 4. The wizard through the keyboard. The mnemonics of buttons click a moment after the key,
# so a key that needs the outcome of a mnemonic waits for it (a window that opens or closes);
# Return clicks the default button at once.
wizard="Plenara - New Plenara folder"
picker="Plenara - Choose a folder"
colours="Plenara - Colours"
step "the wizard"
x11 focus "Calendar - Mailbox - Ann - Desk"
x11 key alt+p n  # Plenara > New Plenara folder...
wait_until 20 "the wizard" shown "$wizard"
x11 focus "$wizard"
shot tour-1-wizard.png
x11 key Return alt+a  # Next >, then Add...
wait_until 20 "the folder picker" shown "$picker"
x11 focus "$picker"
x11 key Down space  # the first store is Ann's mailbox; its first folder her Calendar: checked
x11 type calendar   # the tree's search finds the next Calendar: Bob's
x11 key space
shot tour-2-picker.png
x11 key Return  # OK
wait_until 20 "the picker's end" gone "$picker"
x11 focus "$wizard"
x11 key Tab Tab Tab  # from the list past Add and Remove to the name of the first row
x11 type Ann
x11 key Tab  # the colour list: the wizard asks for the colour scheme
wait_until 20 "the colour question" shown "$colours"
x11 focus "$colours"
x11 key Return  # OK: one colour for each calendar, as proposed
wait_until 20 "the colour question's end" gone "$colours"
x11 focus "$wizard"
x11 key Down Tab Tab Tab  # the second row's name
x11 type Bob
shot tour-3-members.png
x11 key Return Return  # Next > to the proposed target, Next > to the copy
wait_until 60 "the wizard's copy" logged "Wizard added folders to korrel collection"
shot tour-4-done.png
[ "$(items "$group" | grep -c '^[0-9A-F]* \[Ann\] ')" = "$anns" ] || fail "not every appointment of Ann was copied"
[ "$(items "$group" | grep -c '^[0-9A-F]* \[Bob\] ')" = "$bobs" ] || fail "not every appointment of Bob was copied"
[ "$(items "$group" | wc -l)" = $((anns + bobs)) ] || fail "the Plenara folder holds more than the copies"
x11 key Return  # Finish, with "Open the new folder now"
wait_until 20 "the new folder in desk" shown "Group - Mailbox - Ann - Desk"
wait_until 20 "desk's view of the folder" desk_shows $((anns + bobs))
shot tour-5-folder.png

# 5. Another process changes one of Bob's appointments: the change reaches its copy.
step "Bob's change by another process"
bobItem=$(items "$bobCalendar" | grep -m1 ' Customer visit$' | cut -d' ' -f1 || true)
[ -n "$bobItem" ] || fail "Bob has no \"Customer visit\""
as_user ann "$bin/store" set "$bobItem" --subject "Customer visit at Contoso" >/dev/null
wait_until 30 "Bob's change in the Plenara folder" holds "$group" "[Bob] Customer visit at Contoso"

# 6. Ann edits a copy in desk's editor (opened as a double-click opens it) and saves it: the
# change reaches her own calendar, and the copy keeps it.
step "Ann's edit of a copy in desk"
copy=$(items "$group" | grep -m1 ' \[Ann\] Budget review$' | cut -d' ' -f1 || true)
[ -n "$copy" ] || fail "the Plenara folder has no copy of Ann's \"Budget review\""
as_user ann "$bin/comcall" Outlook.Application "Session.GetItemFromID(\"$copy\").Display" >/dev/null
editor="[Ann] Budget review - Appointment"
wait_until 20 "the copy's editor" shown "$editor"
x11 focus "$editor"
x11 key alt+b End  # Subject, at its end
x11 type " and forecast"
shot tour-6-edit.png
x11 key alt+s  # Save and Close
wait_until 20 "the editor's end" gone "$editor"
wait_until 30 "the copy's edit in Ann's calendar" holds "$annCalendar" "Budget review and forecast"
holds "$annCalendar" "Budget review" && fail "the edit of the copy left the old appointment in Ann's calendar"
wait_until 30 "the edited copy" holds "$group" "[Ann] Budget review and forecast"
shot tour-7-changed.png

# 7. The session ends: Plenara ends cleanly on SIGTERM, and so does desk.
step "the end of the session"
kill -TERM "$plenara_pid"
rc=0
wait "$plenara_pid" || rc=$?
[ $rc -eq 0 ] || fail "Plenara ended with $rc on SIGTERM"
pids=("${pids[0]}")  # the X server
kill -TERM "$desk_pid"
if [ "$desk_pid" = "${others[0]}" ]; then  # desk from the menu: its exit code
    rc=0
    wait "$desk_pid" || rc=$?
    [ $rc -eq 0 ] || fail "desk ended with $rc on SIGTERM"
else
    wait_until 20 "desk's end on SIGTERM" eval "! alive $desk_pid"
fi
echo "installed system test passed: screenshots in $shots"
