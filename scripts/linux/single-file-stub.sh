#!/bin/sh
# Quarn-Oskel PC Launcher, in one file: this script, then the launcher folder and the game
# payload, each a tar.gz. The launcher is unpacked once into the data folder beside this file and
# started from there; the payload is read out of this file only when the game installed beside
# it has another stamp, and then goes through a private temporary folder.
# Needs only sh, coreutils, tar and gzip; no FUSE.
launcher_offset=@LAUNCHER_OFFSET@
launcher_size=@LAUNCHER_SIZE@
launcher_sha256=@LAUNCHER_SHA256@
launcher_version=@LAUNCHER_VERSION@
payload_offset=@PAYLOAD_OFFSET@
payload_size=@PAYLOAD_SIZE@
payload_sha256=@PAYLOAD_SHA256@
payload_stamp=@PAYLOAD_STAMP@

fail() {
    echo "Quarn-Oskel PC Launcher: $*" >&2
    exit 1
}

# Where the player keeps this file: the data folder goes beside it, a link to it followed.
# Every start passes here: builtins only, where they do.
me=
[ ! -L "$0" ] || me=$(readlink -f -- "$0" 2>/dev/null) || me=
if [ -z "$me" ]; then
    case $0 in
        /*) me=$0 ;;
        *) me=$PWD/$0 ;;
    esac
fi
[ -f "$me" ] || fail "cannot find this file itself ($0)"
data=${me%/*}/RozozAzoro-Data

segment() {  # segment OFFSET SIZE: the bytes of one part on stdout
    tail -c +"$(($1 + 1))" -- "$me" | head -c "$2"
}

# A damaged download stops here rather than starting something half-written.
verify() {  # verify OFFSET SIZE SHA256 WHAT
    command -v sha256sum >/dev/null 2>&1 || return 0
    sum=$(segment "$1" "$2" | sha256sum) || fail "cannot read the $4 out of $me"
    [ "${sum%% *}" = "$3" ] || fail "the $4 inside $me is damaged; download the file again"
}

unpack() {  # unpack OFFSET SIZE DEST
    mkdir -p "$3" && segment "$1" "$2" | gzip -dc | tar -xf - -C "$3"
}

# Ours alone: folders someone else could write to are never run from.
private_dirs() {  # private_dirs DIR...
    for d in "$@"; do
        [ -d "$d" ] && [ -O "$d" ] && [ ! -L "$d" ] || return 1
    done
    modes=$(stat -c %a -- "$@" 2>/dev/null) || return 1
    for mode in $modes; do
        [ $((0$mode & 022)) -eq 0 ] || return 1
    done
}

# The launcher, unpacked once per version into the data folder; none when that cannot be written.
launchers=$data/launcher
cached=$launchers/$launcher_version
if ! { [ -f "$cached/.complete" ] && private_dirs "$launchers" "$cached"; }; then
    cached=
    if mkdir -p -- "$data" 2>/dev/null && { [ -d "$launchers" ] || mkdir -m 700 -- "$launchers" 2>/dev/null; } &&
        private_dirs "$launchers"; then
        verify "$launcher_offset" "$launcher_size" "$launcher_sha256" launcher
        if part=$(mktemp -d "$launchers/.new.XXXXXXXXXX" 2>/dev/null); then
            if unpack "$launcher_offset" "$launcher_size" "$part" && : >"$part/.complete"; then
                # Other versions go, and anything unsafe; a start racing us may have just put
                # this version in place.
                kept=$launchers/$launcher_version
                for old in "$launchers"/*; do
                    [ "$old" = "$kept" ] && [ -f "$old/.complete" ] && private_dirs "$old" ||
                        rm -rf -- "$old"
                done
                mv -T -- "$part" "$kept" 2>/dev/null || rm -rf -- "$part"
                [ -f "$kept/.complete" ] && private_dirs "$kept" && cached=$kept
                # The player's own files, where a player of the single file looks for them.
                for f in README.txt add-to-menu; do
                    [ -z "$cached" ] || cp --remove-destination -- "$cached/$f" "$data/$f" 2>/dev/null || :
                done
            else
                rm -rf -- "$part"
            fi
        fi
    fi
fi

needs_payload=no
if [ "$payload_size" -gt 0 ]; then
    installed=
    { read -r installed <"$data/game/payload_version.txt"; } 2>/dev/null
    # The launcher compares the stamps itself and copies only when they differ.
    [ "$installed" = "$payload_stamp" ] && [ -f "$data/game/rozozazoro" ] || needs_payload=yes
fi
if [ -n "$cached" ] && [ $needs_payload = no ]; then
    APPIMAGE=$me APPDIR=$cached exec "$cached/quarn-oskel-launcher" "$@"
fi

# Otherwise a private temporary folder: mktemp makes a fresh one only we can enter, under a
# name nobody can guess beforehand, and it goes when the launcher (or the game it became) ends.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quarn-oskel.XXXXXXXXXX") ||
    fail "cannot make a temporary folder in ${TMPDIR:-/tmp}"
trap 'rm -rf "$tmp"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
if [ -n "$cached" ]; then
    cp -a -- "$cached/." "$tmp/" || fail "cannot copy the launcher into $tmp (is it full?)"
else
    verify "$launcher_offset" "$launcher_size" "$launcher_sha256" launcher
    unpack "$launcher_offset" "$launcher_size" "$tmp" ||
        fail "cannot unpack the launcher into $tmp (is the temporary folder full?)"
fi
if [ $needs_payload = yes ]; then
    verify "$payload_offset" "$payload_size" "$payload_sha256" "game files"
    unpack "$payload_offset" "$payload_size" "$tmp/launcher-files/payload" ||
        fail "cannot unpack the game files into $tmp (is the temporary folder full?)"
fi
APPIMAGE=$me APPDIR=$tmp "$tmp/quarn-oskel-launcher" "$@"
exit $?
