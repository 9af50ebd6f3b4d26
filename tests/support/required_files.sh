# The files the ready check needs by name, relative to the game data folder, one a line: read
# from the one list, launcher/core/game_files.h, so that scripts never copy it.
# shellcheck shell=bash
required_files() {
    local header names name
    header="$(dirname "${BASH_SOURCE[0]}")/../../launcher/core/game_files.h"
    constant() { sed -n "s/^inline constexpr std::string_view $1 = \"\([^\"]*\)\";\$/\1/p" "$header"; }
    names=$(sed -n '/RAWFILES_NAMES = {/,/};/p' "$header" | grep -o '"[^"]*"' | tr -d '"')
    if [ -z "$names" ] || [ -z "$(constant XEX_NAME)" ] || [ -z "$(constant RAWFILES_DIR)" ]; then
        echo "required_files: no names found in $header" >&2
        return 1
    fi
    constant XEX_NAME
    for name in $names; do echo "$(constant RAWFILES_DIR)/$name"; done
}

# The launcher's second copies as stfs-extract's --copies takes them: FOLDER=NAME,NAME,...
second_copies() {
    echo "RAWFiles=$(required_files | sed -n 's|^RAWFiles/||p' | paste -sd, -)"
}
