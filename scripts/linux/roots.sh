# Debian 11 roots made with debootstrap and cached outside the checkout, once per package list:
#   build   the toolchain and the static libraries the Linux release is built against; its
#           glibc (2.31) is the oldest a release can need
#   run     what a bare desktop has: the X11 client libraries and fonts, no Tcl/Tk, no compiler
# Sourced after scripts/lib/common.sh.
#   QUARN_CACHE   cache folder (default /var/cache/quarn-oskel)
# shellcheck shell=bash

LINUX_ROOT_SUITE=bullseye
LINUX_ROOT_MIRROR=http://deb.debian.org/debian
LINUX_ROOT_SECURITY=http://deb.debian.org/debian-security
ROOT_BUILD_PACKAGES=(g++ make cmake ninja-build pkg-config binutils tcl8.6-dev tk8.6-dev libssl-dev
                     libexpat1-dev libxss-dev libxext-dev libxft-dev libfontconfig-dev zlib1g-dev)
ROOT_RUN_PACKAGES=(libx11-6 libxft2 libfontconfig1 fonts-dejavu-core)
# Bump when the way a root is made changes, so that cached roots are made again.
LINUX_ROOT_FORMAT=1

_root_die() {
    echo "linux root: $*" >&2
    exit 1
}

# Prints the folder of the named root, making it first when the cache has none for its
# current package list. Older roots of the same kind are removed.
ensure_root() {  # ensure_root build|run
    local kind=$1 packages upgrade
    # Security updates where they end up in the release: OpenSSL and expat are linked in.
    case $kind in
        build) packages=("${ROOT_BUILD_PACKAGES[@]}") upgrade=yes ;;
        run) packages=("${ROOT_RUN_PACKAGES[@]}") upgrade=no ;;
        *) _root_die "no root kind '$kind'" ;;
    esac
    [ "$(id -u)" -eq 0 ] || _root_die "making and entering a Debian 11 root needs root (debootstrap, chroot)"
    local cache=${QUARN_CACHE:-/var/cache/quarn-oskel}
    mkdir -p "$cache" 2>/dev/null || _root_die "cannot make the cache folder $cache (set QUARN_CACHE)"
    local key
    key=$({ echo "$LINUX_ROOT_FORMAT $LINUX_ROOT_SUITE $LINUX_ROOT_MIRROR $LINUX_ROOT_SECURITY $upgrade"
            printf '%s\n' "${packages[@]}" | LC_ALL=C sort -u; } | sha256sum | cut -c1-12)
    local dir="$cache/debian11-$kind-$key"
    # One maker at a time per kind; the others wait and then find it made.
    exec {lock}>"$cache/debian11-$kind.lock"
    flock "$lock"
    if [ ! -f "$dir/.complete" ]; then
        _make_root "$dir" "$upgrade" "${packages[@]}" >&2
        local old
        for old in "$cache/debian11-$kind-"*; do
            [ "$old" = "$dir" ] || [ ! -d "$old" ] || rm -rf --one-file-system "$old"
        done
    fi
    flock -u "$lock"
    exec {lock}>&-
    echo "$dir"
}

_make_root() {  # _make_root DIR UPGRADE(yes|no) PACKAGE...
    local dir=$1 upgrade=$2
    shift 2
    ensure_packages "${LINUX_RELEASE_PACKAGES[@]}"
    local part="$dir.part"
    rm -rf --one-file-system "$part"
    mkdir -p "$part"
    echo "+ debootstrap $LINUX_ROOT_SUITE into $dir ($*)"
    local include
    include=$(IFS=,; echo "$*")
    # In a mount namespace of its own: whatever it mounts is gone when it ends, however it ends.
    unshare --mount --propagation private \
        debootstrap --variant=minbase --include="$include" \
        --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
        "$LINUX_ROOT_SUITE" "$part" "$LINUX_ROOT_MIRROR" >"$part.log" 2>&1 ||
        { tail -n 30 "$part.log" >&2; _root_die "debootstrap failed (log: $part.log)"; }
    cat >"$part/etc/apt/sources.list" <<EOF
deb $LINUX_ROOT_MIRROR $LINUX_ROOT_SUITE main
deb $LINUX_ROOT_MIRROR $LINUX_ROOT_SUITE-updates main
deb $LINUX_ROOT_SECURITY $LINUX_ROOT_SUITE-security main
EOF
    if [ "$upgrade" = yes ]; then
        echo "+ apt-get dist-upgrade in $dir"
        in_root "$part" -- sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get -y -qq dist-upgrade' \
            >>"$part.log" 2>&1 ||
            { tail -n 30 "$part.log" >&2; _root_die "updating the root failed (log: $part.log)"; }
    fi
    in_root "$part" -- apt-get clean
    mkdir -p "$part/src" "$part/build" "$part/work" "$part/tmp/.X11-unix"
    rm -f "$part.log"
    touch "$part/.complete"
    mv "$part" "$dir"
}

# Runs a command chrooted in a root, in a mount namespace of its own so that no mount outlives
# it. Options before --:
#   --bind HOST:INSIDE      a host folder, writable
#   --ro-bind HOST:INSIDE   a host folder, read-only
#   --read-only             the root itself read-only (the cached root stays as made)
#   --env NAME=VALUE        passed to the command; the host environment is not
in_root() {  # in_root ROOT [options] -- COMMAND...
    unshare --mount --propagation private bash "$ROOT/scripts/linux/in-root" "$@"
}
