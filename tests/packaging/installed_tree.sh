# shellcheck shell=bash
# The Debian package built from a build tree and extracted into a temporary root, and a new
# user's environment on it: sourced by the tests of the installed system.
#
# Before sourcing: `tmp` (a temporary folder the caller removes) and a `fail` function.
# make_package BUILD_DIR [DEB]   cpack builds the package (or DEB is the one made already, as the
#                            tests' fixture makes it); sets `deb`
# extract_package            dpkg-deb -x (no root rights) into $tmp/root; sets `root`
# as_user NAME COMMAND...    runs COMMAND in user NAME's fresh environment (see below)
# registry_value USER KEY NAME   the value's data in that user's registry, or nothing

make_package() {
    if [ -n "${2:-}" ]; then
        [ -f "$2" ] || fail "no package $2"
        deb=$2
        return
    fi
    cpack -G DEB -B "$tmp/package" --config "$1/CPackConfig.cmake" >"$tmp/cpack.log" 2>&1 ||
        { cat "$tmp/cpack.log"; fail "cpack"; }
    local debs=("$tmp"/package/*.deb)
    [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb"
    deb=${debs[0]}
}

extract_package() {
    root=$tmp/root
    dpkg-deb -x "$deb" "$root"
}

# as_user NAME COMMAND...: runs COMMAND in user NAME's fresh environment (no STANDIN_ROOT: the
# platform root is the one of the user's XDG data folder). Without USER_DISPLAY the programs
# draw off screen; with it they use that X display. With AS_USER_EXEC set the (sub)shell
# becomes COMMAND, so a background start's $! is the program's own process.
as_user() {
    local home=$tmp/users/$1
    shift
    mkdir -p "$home/.local/share" "$home/.config" "$home/.cache"
    mkdir -p -m 700 "$home/run"
    local display=(-u DISPLAY QT_QPA_PLATFORM=offscreen)
    [ -z "${USER_DISPLAY:-}" ] || display=(DISPLAY="$USER_DISPLAY" QT_QPA_PLATFORM=xcb)
    ${AS_USER_EXEC:+exec} env -u STANDIN_ROOT -u WAYLAND_DISPLAY "${display[@]}" HOME="$home" \
        XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
        XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" "$@"
}

registry_value() {  # USER KEY NAME: the value's data, or nothing
    as_user "$1" "$root/usr/bin/reg" query "$2" /v "$3" 2>/dev/null |
        awk -v name="$3" '$1 == name { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}
