# Shared by the scripts: installing missing Debian packages and starting a headless display.
# shellcheck shell=bash

# The packages every build and test needs, by Debian name.
BUILD_PACKAGES=(cmake ninja-build g++ pkg-config tcl8.6-dev tk8.6-dev libssl-dev libexpat1-dev
                libgtest-dev)
TEST_PACKAGES=(xvfb xauth xdotool imagemagick x11-utils fonts-dejavu-core unzip strace
               dbus libdbus-1-dev  # a private session bus and the stand-in portal
               xfsprogs btrfs-progs  # file systems that share extents, on loop images
               clang)  # the build that checks the lock marks
# The Linux release is built (and tested) in Debian 11 roots made from Debian's archive.
LINUX_RELEASE_PACKAGES=(debootstrap debian-archive-keyring binutils desktop-file-utils)

# Installs whichever of the named packages are missing (one query of the package database for
# all of them); stops with the command when not root.
ensure_packages() {
    local installed missing=() pkg
    installed=$(dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null |
        awk '/ install ok installed$/ { print $1 }' || true)
    for pkg in "$@"; do
        grep -qxF "$pkg" <<<"$installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local cmd="apt-get install -y --no-install-recommends ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
        echo "These Debian packages are missing: ${missing[*]}" >&2
        echo "Install them as root, then run this again:" >&2
        echo "    sudo apt-get update && sudo $cmd" >&2
        exit 1
    fi
    echo "+ apt-get update && $cmd"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $cmd
}

# Runs a command with a private 24-bit X display; -noreset keeps the pointer where tests put it.
with_display() {
    xvfb-run -a -s "-screen 0 1024x768x24 -noreset" "$@"
}

# Configures and builds the tree into the folder $1, with any further CMake options.
configure_and_build() {
    local dir=$1
    shift
    cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
    cmake --build "$dir" -j "$(nproc)"
}

# Where a release comes from, as a line for launcher-files/source.txt. A tree with uncommitted
# changes would ship code that no commit holds: refused, unless RELEASE_UNCOMMITTED=mark, which
# builds it all the same and says so there (and on stderr). scripts/test marks; CI's fresh clone
# has nothing to mark.
release_source() {  # release_source -> "commit <hash>", or the mark and the changes
    # As root (the Linux release), git would refuse a tree another user owns.
    local git=(git -c "safe.directory=$ROOT" -C "$ROOT") commit changes
    if [ ! -e "$ROOT/.git" ] || ! command -v git >/dev/null; then
        echo "source: not a git checkout"
        return 0
    fi
    commit=$("${git[@]}" rev-parse HEAD) || return 1
    changes=$("${git[@]}" status --porcelain --untracked-files=normal) || return 1
    if [ -z "$changes" ]; then
        echo "source: commit $commit"
        return 0
    fi
    if [ "${RELEASE_UNCOMMITTED:-}" != mark ]; then
        {
            echo "The tree has uncommitted changes; a release built from it would hold code that no commit has:"
            head -n 20 <<<"$changes"
            echo "Commit or stash them first, or set RELEASE_UNCOMMITTED=mark for a release marked as such."
        } >&2
        return 1
    fi
    echo "$(basename "$0"): building with uncommitted changes; launcher-files/source.txt says so" >&2
    printf 'source: commit %s with uncommitted changes:\n%s\n' "$commit" "$changes"
}

# Copies the game build's files into a release's payload folder with a version stamp that
# changes exactly when a file's name or content does.
write_payload() {  # write_payload GAME_BUILD_DIR PAYLOAD_DIR
    mkdir -p "$2"
    find "$1" -maxdepth 1 -type f ! -name payload_version.txt -exec cp -p {} "$2/" \;
    (cd "$2" && find . -maxdepth 1 -type f ! -name payload_version.txt -printf '%f\n' | LC_ALL=C sort |
        while read -r f; do printf '%s  %s\n' "$(sha256sum <"$f" | cut -d' ' -f1)" "$f"; done |
        sha256sum | cut -d' ' -f1) >"$2/payload_version.txt"
}

# Removes from the Tcl and Tk script folders under DIR what the launcher never loads: the time
# zones and message catalogues (clock's and the dialogs' translations: the launcher is English),
# and every encoding but ASCII, the Windows code pages and ISO 8859 (the system encoding is one
# of those or UTF-8, which Tcl has built in).
trim_tcl() {  # trim_tcl DIR
    rm -rf "$1/tcl8.6/tzdata" "$1/tcl8.6/msgs" "$1/tk8.6/msgs" "$1/tk8.6/demos"
    find "$1/tcl8.6/encoding" -type f ! -name 'ascii.enc' ! -name 'cp*.enc' ! -name 'iso8859-*.enc' -delete
}
