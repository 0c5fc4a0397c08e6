# Sourced by the scripts that run Windows programs. Finds out whether this host
# runs 32-bit Windows programs, picks the Wine prefixes that fit, and starts and
# ends a persistent wineserver for each so that each program starts fast.
#
# Some kernels refuse 32-bit code: there Wine's 32-bit loader fails with "Exec
# format error" and only the 64-bit loader runs, with 64-bit programs. Setting
# RELAUNCHER_HIDE_WINE32=1 makes the scripts behave as on such a host, to try
# that path anywhere.
wine_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
wine32_loader=/usr/lib/wine/wine
wine64_loader=/usr/lib/wine/wine64
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

wine_fail() {
    echo "wine: $*" >&2
    exit 1
}

# Wine must be there and its 64-bit loader must start; every host of this kind
# runs 64-bit code.
[ -x "$wine64_loader" ] && command -v wineserver >/dev/null ||
    wine_fail "Wine is not installed ($wine64_loader or wineserver is missing): run scripts/setup.sh, or apt-get install wine wine64 (and wine32:i386 for 32-bit programs)"
wine64_version=$("$wine64_loader" --version 2>&1) ||
    wine_fail "Wine's 64-bit loader does not start ($wine64_loader: $wine64_version): reinstall the packages wine and wine64"

# Decided once per run and handed down to the scripts and tests it starts.
if [ -z "${RELAUNCHER_WINE32:-}" ]; then
    if [ "${RELAUNCHER_HIDE_WINE32:-0}" != 0 ]; then
        RELAUNCHER_WINE32=hidden
    elif [ -x "$wine32_loader" ] && "$wine32_loader" --version >/dev/null 2>&1; then
        RELAUNCHER_WINE32=yes
    else
        RELAUNCHER_WINE32=no
    fi
    export RELAUNCHER_WINE32
fi

wine_runs_32bit() { [ "$RELAUNCHER_WINE32" = yes ]; }

# Why 32-bit programs do not run here, for the scripts' messages.
wine32_missing_reason() {
    case "$RELAUNCHER_WINE32" in
        hidden) echo "RELAUNCHER_HIDE_WINE32 hides Wine's 32-bit loader" ;;
        *) if [ -x "$wine32_loader" ]; then
               echo "the kernel refuses 32-bit code: $wine32_loader does not start"
           else
               echo "Wine's 32-bit loader is not installed (package wine32:i386)"
           fi ;;
    esac
}

# The prefixes. Always 64-bit ones, so that the 64-bit build runs in them:
# where 32-bit programs run, prefixes with WoW64 made by the 32-bit loader
# (build/wine); where they cannot, 64-bit-only ones made by the 64-bit loader
# (build/wine64); in the emulated machine, in its memory.
#
# Each build has prefixes of its own, "slots", each with its own wineserver.
# A wineserver's processes are all its process list shows, so the tests that
# start processes named Tarnquill.exe run side by side when they are in
# different slots (CMake gives each test its slot: RELAUNCHER_WINE_SLOT), and
# the 32-bit and 64-bit suites never see each other's processes.
#
# A new prefix takes a while to make: one, the template, is made once per
# Wine version and kind and kept as a tar file in the cache
# (RELAUNCHER_WINE_PREFIX_CACHE, else ~/.cache/relauncher/wine-prefixes;
# "none": not kept), and every slot starts as a copy of it. Where Wine's own
# files are read-only (the emulated machine), the template links to the
# DLLs it would copy from them.
#
# RELAUNCHER_WINE_SLOTS (default 2) sets how many slots a build has; with
# one, every test's slot is that one, and its tests must run one at a time.
export WINEARCH=win64
wine_slots=${RELAUNCHER_WINE_SLOTS:-2}
if wine_runs_32bit; then
    wine_prefixes="${RELAUNCHER_WINE_PREFIXES:-$wine_root/build/wine}"
    wine_boot_loader=wine wine_kind=wow64
else
    wine_prefixes="${RELAUNCHER_WINE_PREFIXES:-$wine_root/build/wine64}"
    export WINELOADER="$wine64_loader"
    wine_boot_loader=$wine64_loader wine_kind=win64
fi
wine_prefix_cache="${RELAUNCHER_WINE_PREFIX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/relauncher/wine-prefixes}"
wine_version_key=$(printf '%s' "$wine64_version" | tr -c 'A-Za-z0-9.\n' '-')
# What a template is made of: this Wine, and how the template is set up here
# (the number goes up when wine_template sets it up differently, so that no
# kept template of the old kind is used).
wine_template_key="$wine_version_key-setup2"

# The loader for programs of an architecture (x86 or x64).
wine_loader_for() {
    case "$1" in
        x64) echo "$wine64_loader" ;;
        x86) wine_runs_32bit || wine_fail "32-bit Windows programs cannot run on this host ($(wine32_missing_reason))"
             echo wine ;;
        *) wine_fail "unknown architecture '$1' (x86 or x64)" ;;
    esac
}

# The builds whose programs run here.
wine_archs() {
    if wine_runs_32bit; then echo x86 x64; else echo x64; fi
}

# The prefix of one slot (1 when not given) of a build (x86 or x64).
wine_prefix() {
    echo "$wine_prefixes/$1-${2:-1}"
}

# Sets WINEPREFIX to the prefix of that build's slot (RELAUNCHER_WINE_SLOT,
# else 1; the last one where there are fewer), as every program of the
# build runs in it.
wine_use() {
    local slot=${2:-${RELAUNCHER_WINE_SLOT:-1}}
    [ "$slot" -le "$wine_slots" ] || slot=$wine_slots
    export WINEPREFIX
    WINEPREFIX=$(wine_prefix "$1" "$slot")
}

# The prefix every slot is copied from: from the cache, else made now and
# kept there. Made by a server of its own, which has ended (and written the
# registry) before the prefix is copied.
wine_template() {
    local template="$wine_prefixes/template" stamp="$wine_prefixes/template.version"
    local key=$wine_template_key linked=false
    wine_own_files_writable || { linked=true; key+="-linked"; }
    local cached="$wine_prefix_cache/$wine_kind-$key.tar"
    [ -d "$template" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$key" ] && return
    # Another Wine, or another set-up, made these: none of them fits any more.
    rm -rf "$wine_prefixes"
    mkdir -p "$template"
    if [ "$wine_prefix_cache" != none ] && [ -f "$cached" ] && tar -xf "$cached" -C "$template" 2>/dev/null; then
        echo "$key" >"$stamp"
        return
    fi
    # On a host that is busy building (or in the emulated machine beside
    # such a host) a first boot can fail for want of time: it is tried again.
    local log="$wine_prefixes/template.boot.log" attempt
    for attempt in 1 2 3; do
        rm -rf "$template" && mkdir -p "$template"
        if WINEPREFIX=$template "$wine_boot_loader" wineboot -i </dev/null >"$log" 2>&1 &&
            wine_quiet_devices "$template" >>"$log" 2>&1; then
            break
        fi
        WINEPREFIX=$template wineserver -k </dev/null >/dev/null 2>&1 || true
        [ "$attempt" -lt 3 ] ||
            wine_fail "'wineboot -i' failed three times making the prefix $template; the last lines of its output ($log): $(tail -5 "$log" | tr '\n' ' ')"
        echo "wine: 'wineboot -i' failed making $template (attempt $attempt); trying again" >&2
    done
    WINEPREFIX=$template wineserver -w </dev/null >/dev/null 2>&1 || true
    ! $linked || wine_link_own_files "$template"
    if [ "$wine_prefix_cache" != none ] && mkdir -p "$wine_prefix_cache" 2>/dev/null; then
        tar -cf "$cached.partial.$$" -C "$template" . && mv "$cached.partial.$$" "$cached" ||
            rm -f "$cached.partial.$$"
        # Templates of another Wine or set-up are not used again (those with
        # links, or without, are kept for the other kind of place).
        find "$wine_prefix_cache" -maxdepth 1 -name "$wine_kind-*.tar" \
            ! -name "$wine_kind-$wine_template_key.tar" ! -name "$wine_kind-$wine_template_key-linked.tar" \
            -delete 2>/dev/null || true
    fi
    echo "$key" >"$stamp"
}

# Wine's own files: its DLLs and programs (Windows side) and its data.
wine_own_dirs() {
    local dir
    for dir in /usr/lib/*/wine/*-windows /usr/share/wine; do
        [ -d "$dir" ] && echo "$dir"
    done
}

# Whether Wine's own files can be written here: they can where Wine is
# installed, not in the emulated machine, which sees this host's file
# system read-only.
wine_own_files_writable() {
    local dir
    for dir in $(wine_own_dirs); do
        [ -w "$dir" ] && return 0
    done
    return 1
}

# Most of a new prefix (1.2 of 1.3 GB for WoW64) is copies of Wine's own
# DLLs, which Wine loads from its own folders anyway: the copies only have
# to be there. Where Wine's files are read-only, the template's copies
# become links to them, so that a slot costs a fraction of the memory and
# of the time to unpack. (Where they can be written, a link would let a
# program that writes to C:\windows write into Wine itself: copies stay.)
# A copy is a file with the name, size and bytes of one of Wine's. One
# process compares them all: in the emulated machine, a program started
# per file took four minutes.
wine_link_own_files() {
    python3 - "$1" $(wine_own_dirs) <<'PYTHON'
import filecmp, os, sys

template, own_dirs = sys.argv[1], sys.argv[2:]
own = {}
for own_dir in own_dirs:
    for folder, _, names in os.walk(own_dir):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                own.setdefault((name, os.path.getsize(path)), []).append(path)
for folder, _, names in os.walk(template):
    for name in names:
        path = os.path.join(folder, name)
        if os.path.islink(path) or not os.path.isfile(path):
            continue
        for candidate in own.get((name, os.path.getsize(path)), []):
            if filecmp.cmp(candidate, path, shallow=False):
                os.unlink(path)
                os.symlink(candidate, path)
                break
PYTHON
}

# Wine's HID bus driver asks SDL for game controllers every few
# milliseconds, for as long as the prefix runs: a steady load that slows
# every test (by much in the emulated machine), for devices that no test
# uses. The driver still runs and still finds the system's own devices.
wine_quiet_devices() {
    WINEPREFIX=$1 "$wine_boot_loader" reg add 'HKLM\System\CurrentControlSet\Services\winebus' \
        /v "Enable SDL" /t REG_DWORD /d 0 /f </dev/null
}

# The programs of a slot are the template's own files, linked, not copied;
# what Wine writes (the registry, at the top) is copied.
wine_copy_template() {
    local prefix=$1 file
    rm -rf "$prefix.partial"
    cp -al "$wine_prefixes/template" "$prefix.partial" || wine_fail "cannot copy the prefix template to $prefix"
    for file in "$prefix.partial"/*; do
        [ -f "$file" ] && [ ! -L "$file" ] || continue
        cp "$file" "$file.copy" && mv "$file.copy" "$file" || wine_fail "cannot copy $file"
    done
    mv "$prefix.partial" "$prefix"
}

# wine_start [BUILD...]: the slots of these builds (all that run here when
# none is named), each a copy of the template, each with a persistent server
# whose services are started. Stops the script with a line that says what
# failed.
#
# A plain "wineboot" starts them: "wineboot -i" would update the prefix
# again, and under a persistent server that leaves a second service manager
# behind, which starts Wine's device drivers anew every few seconds as long
# as the server runs.
wine_start() {
    local archs=("$@") arch slot prefix pids=() started=() failed=0
    [ ${#archs[@]} -gt 0 ] || read -r -a archs <<<"$(wine_archs)"
    wine_template
    for arch in "${archs[@]}"; do
        for slot in $(seq "$wine_slots"); do
            prefix=$(wine_prefix "$arch" "$slot")
            [ -d "$prefix" ] || wine_copy_template "$prefix"
            # Neither the server nor Wine's background services may inherit
            # our output: whatever reads it (CTest, a pipe) would wait for
            # them forever. A server that already runs for it is fine.
            WINEPREFIX=$prefix wineserver -p </dev/null >/dev/null 2>&1 || true
            started+=("$prefix")
            WINEPREFIX=$prefix "$wine_boot_loader" wineboot </dev/null >"$prefix.boot.log" 2>&1 &
            pids+=($!)
        done
    done
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
    if [ "$failed" -ne 0 ]; then
        # Once more, one at a time, for the same reason as the template's.
        for prefix in "${started[@]}"; do
            WINEPREFIX=$prefix "$wine_boot_loader" wineboot </dev/null >"$prefix.boot.log" 2>&1 ||
                wine_fail "'wineboot' failed twice in $prefix; the last lines of its output: $(tail -5 "$prefix.boot.log" | tr '\n' ' ')"
        done
    fi
}

# Ends the servers of every slot here, also of those a subshell started.
wine_stop() {
    local prefix
    for prefix in "$wine_prefixes"/x86-* "$wine_prefixes"/x64-*; do
        [ -d "$prefix" ] && [[ "$prefix" != *.partial ]] || continue
        WINEPREFIX=$prefix wineserver -k </dev/null >/dev/null 2>&1 || true
    done
}

# The build that the demonstration and the benchmark run: the 32-bit program,
# the main one, where the host runs it; else the 64-bit one. Sets
# wine_build_preset, wine_build_arch and wine_build_why.
wine_pick_build() {
    if wine_runs_32bit; then
        wine_build_preset=windows wine_build_arch=x86
        wine_build_why="the 32-bit program, the main one: this host runs 32-bit Windows programs"
    else
        wine_build_preset=windows64 wine_build_arch=x64
        wine_build_why="the 64-bit program, because 32-bit programs cannot run on this host ($(wine32_missing_reason))"
    fi
}
