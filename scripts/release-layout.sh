# Sourced by the scripts that make or check the release. Reads
# scripts/release-layout.txt, the one list of the release's files.
#
# release_layout VERSION sets:
#   layout_entries   every entry of the zip, in its order
#   layout_beside    the entries that also lie beside the zip in dist/
#   layout_programs  the shipped programs
#   layout_kind[E], layout_from[E]   an entry's kind and where it comes from
#   layout_notices, layout_sbom      the names of those two entries
# and stops the script with a line if the list cannot be read.

release_layout() {
    local version=$1 entry kind from line=0
    layout_entries=() layout_beside=() layout_programs=()
    declare -g -A layout_kind=() layout_from=()
    layout_notices="" layout_sbom=""
    local list
    list="$(dirname "${BASH_SOURCE[0]}")/release-layout.txt"
    while read -r entry kind from; do
        line=$((line + 1))
        [ -n "$entry" ] && [ "${entry:0:1}" != "#" ] || continue
        entry=${entry//\{version\}/$version}
        case "$kind" in
            program|source|built|text) [ -n "$from" ] || layout_fail "$list:$line: $entry: no source" ;;
            notices) layout_notices=$entry ;;
            sbom) layout_sbom=$entry ;;
            *) layout_fail "$list:$line: $entry: unknown kind '$kind'" ;;
        esac
        layout_entries+=("$entry")
        layout_kind[$entry]=$kind
        layout_from[$entry]=$from
        [ "$kind" = text ] || layout_beside+=("$entry")
        [ "$kind" != program ] || layout_programs+=("$entry")
    done <"$list"
    [ -n "$layout_notices" ] && [ -n "$layout_sbom" ] && [ ${#layout_programs[@]} -gt 0 ] ||
        layout_fail "$list: no programs, notices or bill of materials"
}

layout_fail() {
    echo "release layout: $*" >&2
    exit 1
}

# layout_preset ENTRY, layout_target ENTRY: a program's build tree and target.
layout_preset() { local from=${layout_from[$1]}; echo "${from%% *}"; }
layout_target() { local from=${layout_from[$1]}; echo "${from#* }"; }

# layout_built_file ROOT ENTRY: where a program or a built file lies in ROOT's
# build trees.
layout_built_file() {
    local root=$1 entry=$2
    case "${layout_kind[$entry]}" in
        program) echo "$root/build/$(layout_preset "$entry")/bin/$(layout_target "$entry").exe" ;;
        built) local from=${layout_from[$entry]}; echo "$root/build/${from%% *}/${from#* }" ;;
        *) layout_fail "$entry is not built" ;;
    esac
}
