# Sourced by the project's scripts: what several of them share, said once.
#
#   relauncher_root           the project tree
#   relauncher_cache [NAME]   the folder of the caches that outlive a run
#                             (${XDG_CACHE_HOME:-~/.cache}/relauncher), or one
#                             of them
#   with_lock FOLDER COMMAND...
#                             runs COMMAND holding FOLDER's lock (FOLDER.lock),
#                             so that runs side by side never make, use or
#                             remove the same cache at once
#   configure_preset PRESET   configures build/PRESET where it is not yet, or
#                             was with another compiler launcher or older
#                             presets (CMake and Ninja see every other change)
#   build_preset PRESET [TARGET...]
#                             configures build/PRESET where it must and builds
#                             those targets (all when none)
#   count_tests TREE ARGUMENT...
#                             how many tests of build/TREE CTest's arguments
#                             select; a listing CTest cannot make stops the
#                             script
#
# The trees compile through ccache (its own settings: CCACHE_DIR, else
# ~/.cache/ccache), so that a run after a small change compiles only what
# changed; RELAUNCHER_CCACHE=0 compiles everything.

relauncher_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

relauncher_cache() {
    local base="${XDG_CACHE_HOME:-$HOME/.cache}/relauncher"
    echo "$base${1:+/$1}"
}

with_lock() {
    local folder=$1
    shift
    mkdir -p "$(dirname "$folder")"
    (
        exec 9>"$folder.lock"
        if ! flock -n 9; then
            echo "$(basename "$0"): waiting for another run that holds $folder" >&2
            flock 9
        fi
        "$@"
    )
}

compiler_launcher() {
    if [ "${RELAUNCHER_CCACHE:-1}" != 0 ]; then echo ccache; fi
}

configure_preset() {
    local tree="$relauncher_root/build/$1" launcher
    launcher=$(compiler_launcher)
    # A configured tree reconfigures itself when a CMake file changes; not
    # configuring it again otherwise leaves its files alone for whatever
    # else reads them (tests).
    if [ -f "$tree/build.ninja" ] && [ "$tree/CMakeCache.txt" -nt "$relauncher_root/CMakePresets.json" ] &&
        grep -qx "CMAKE_CXX_COMPILER_LAUNCHER:[A-Z]*=$launcher" "$tree/CMakeCache.txt"; then
        return 0
    fi
    cmake -S "$relauncher_root" --preset "$1" \
        -DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" >/dev/null
}

build_preset() {
    local preset=$1 targets=()
    shift
    [ $# -eq 0 ] || targets=(--target "$@")
    configure_preset "$preset"
    cmake --build "$relauncher_root/build/$preset" "${targets[@]}"
}

count_tests() {
    local listing
    listing=$(ctest --test-dir "$relauncher_root/build/$1" -N "${@:2}" 2>&1) ||
        { echo "$(basename "$0"): CTest cannot list the tests of build/$1: $listing" >&2; exit 1; }
    sed -n 's/^Total Tests: \([0-9]*\)$/\1/p' <<<"$listing" | grep . ||
        { echo "$(basename "$0"): CTest's listing of build/$1 has no total: $listing" >&2; exit 1; }
}
