#!/bin/sh
# Quarn-Oskel PC Launcher, in one file: this script, then the launcher folder (tar.gz), then the
# game payload (tar.gz). Each start unpacks only the launcher into a private temporary folder;
# the payload is read out of this file only when the game installed beside it has another stamp.
# Needs only sh, coreutils, tar and gzip; no FUSE.
launcher_offset=@LAUNCHER_OFFSET@
launcher_size=@LAUNCHER_SIZE@
launcher_sha256=@LAUNCHER_SHA256@
payload_offset=@PAYLOAD_OFFSET@
payload_size=@PAYLOAD_SIZE@
payload_sha256=@PAYLOAD_SHA256@
payload_stamp=@PAYLOAD_STAMP@

fail() {
    echo "Quarn-Oskel PC Launcher: $*" >&2
    exit 1
}

# Where the player keeps this file: the data folder goes beside it, links followed.
me=$(readlink -f -- "$0" 2>/dev/null) || me=
if [ -z "$me" ]; then
    case $0 in
        /*) me=$0 ;;
        *) me=$(pwd -P)/$0 ;;
    esac
fi
[ -f "$me" ] || fail "cannot find this file itself ($0)"

segment() {  # segment OFFSET SIZE: the bytes of one part on stdout
    tail -c +"$(($1 + 1))" -- "$me" | head -c "$2"
}

# A damaged download stops here rather than starting something half-written.
verify() {  # verify OFFSET SIZE SHA256 WHAT
    command -v sha256sum >/dev/null 2>&1 || return 0
    sum=$(segment "$1" "$2" | sha256sum) || fail "cannot read the $4 out of $me"
    [ "${sum%% *}" = "$3" ] || fail "the $4 inside $me is damaged; download the file again"
}

unpack() {  # unpack OFFSET SIZE SHA256 WHAT DEST
    verify "$1" "$2" "$3" "$4"
    mkdir -p "$5" && segment "$1" "$2" | gzip -dc | tar -xf - -C "$5" ||
        fail "cannot unpack the $4 into $5 (is the temporary folder full?)"
}

# mktemp gives a fresh folder only we can enter, under a name nobody can guess beforehand.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quarn-oskel.XXXXXXXXXX") ||
    fail "cannot make a temporary folder in ${TMPDIR:-/tmp}"
trap 'rm -rf "$tmp"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

unpack "$launcher_offset" "$launcher_size" "$launcher_sha256" launcher "$tmp"
if [ "$payload_size" -gt 0 ]; then
    game=$(dirname -- "$me")/RozozAzoro-Data/game
    installed=$(cat -- "$game/payload_version.txt" 2>/dev/null) || installed=
    # The launcher compares the stamps itself and copies only when they differ.
    if [ "$installed" != "$payload_stamp" ] || [ ! -f "$game/rozozazoro" ]; then
        unpack "$payload_offset" "$payload_size" "$payload_sha256" "game files" "$tmp/payload"
    fi
fi

# Not exec: the temporary folder goes when the launcher (or the game it became) ends.
APPIMAGE=$me APPDIR=$tmp "$tmp/quarn-oskel-launcher" "$@"
exit $?
