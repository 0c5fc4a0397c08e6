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
#   configure_preset PRESET   configures build/PRESET
#   build_preset PRESET [TARGET...]
#                             builds those targets (all when none) of
#                             build/PRESET, configuring it first where it is not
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
    local launcher
    launcher=$(compiler_launcher)
    cmake -S "$relauncher_root" --preset "$1" \
        -DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" >/dev/null
}

build_preset() {
    local preset=$1 tree="$relauncher_root/build/$1" targets=()
    shift
    [ $# -eq 0 ] || targets=(--target "$@")
    # A configured tree reconfigures itself when it must; not configuring it
    # again leaves its files alone for whatever else reads them (tests).
    local launcher
    launcher=$(compiler_launcher)
    if [ ! -f "$tree/build.ninja" ] ||
        ! grep -qx "CMAKE_CXX_COMPILER_LAUNCHER:[A-Z]*=$launcher" "$tree/CMakeCache.txt" 2>/dev/null; then
        configure_preset "$preset"
    fi
    cmake --build "$tree" "${targets[@]}"
}

count_tests() {
    local listing
    listing=$(ctest --test-dir "$relauncher_root/build/$1" -N "${@:2}" 2>&1) ||
        { echo "$(basename "$0"): CTest cannot list the tests of build/$1: $listing" >&2; exit 1; }
    sed -n 's/^Total Tests: \([0-9]*\)$/\1/p' <<<"$listing" | grep . ||
        { echo "$(basename "$0"): CTest's listing of build/$1 has no total: $listing" >&2; exit 1; }
}
