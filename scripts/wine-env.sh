# Sourced by the scripts that run Windows programs. Finds out whether this host
# runs 32-bit Windows programs, picks the Wine prefixes that fit, and starts and
# ends a persistent wineserver for each so that each program starts fast.
#
# Some kernels refuse 32-bit code: there Wine's 32-bit loader fails with "Exec
# format error" and only the 64-bit loader runs, with 64-bit programs. Setting
# RELAUNCHER_HIDE_WINE32=1 makes the scripts behave as on such a host, to try
# that path anywhere.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
wine32_loader=/usr/lib/wine/wine
wine64_loader=/usr/lib/wine/wine64
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

wine_fail() {
    echo "wine: $*" >&2
    exit 1
}

# What this host's Wine is, decided once per run and handed down to the
# scripts and tests it starts (RELAUNCHER_WINE_VERSION, RELAUNCHER_WINE32), so
# that a test program's start does not start Wine's loaders first.
if [ -z "${RELAUNCHER_WINE_VERSION:-}" ]; then
    # Wine must be there and its 64-bit loader must start; every host of this
    # kind runs 64-bit code.
    [ -x "$wine64_loader" ] && command -v wineserver >/dev/null ||
        wine_fail "Wine is not installed ($wine64_loader or wineserver is missing): run scripts/setup.sh, or apt-get install wine wine64 (and wine32:i386 for 32-bit programs)"
    RELAUNCHER_WINE_VERSION=$("$wine64_loader" --version 2>&1) ||
        wine_fail "Wine's 64-bit loader does not start ($wine64_loader: $RELAUNCHER_WINE_VERSION): reinstall the packages wine and wine64"
    export RELAUNCHER_WINE_VERSION
fi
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
# RELAUNCHER_WINE_PREFIXES names another folder: the demonstration and the
# benchmark keep theirs apart from the tests'.
#
# Each build has prefixes of its own, "slots", each with its own wineserver.
# A wineserver's processes are all its process list shows, so the tests that
# start processes named Tarnquill.exe run side by side when they are in
# different slots (CMake gives each test its slot: RELAUNCHER_WINE_SLOT), and
# the 32-bit and 64-bit suites never see each other's processes. One run at
# a time starts and stops the servers of a folder of prefixes: it claims the
# folder (wine_start), and another run that wants it waits.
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
    wine_prefixes="${RELAUNCHER_WINE_PREFIXES:-$relauncher_root/build/wine}"
    wine_boot_loader=wine wine_kind=wow64
else
    wine_prefixes="${RELAUNCHER_WINE_PREFIXES:-$relauncher_root/build/wine64}"
    export WINELOADER="$wine64_loader"
    wine_boot_loader=$wine64_loader wine_kind=win64
fi
wine_prefix_cache="${RELAUNCHER_WINE_PREFIX_CACHE:-$(relauncher_cache wine-prefixes)}"
# What a template is made of: this Wine, and how the template is set up here
# (the number goes up when wine_template sets it up differently, so that no
# kept template of the old kind is used).
wine_template_key="$(printf '%s' "$RELAUNCHER_WINE_VERSION" | tr -c 'A-Za-z0-9.\n' '-')-setup3"
# How long a slot's server outlives its last program: long enough for any
# pause between a run's tests in one slot, short enough that a run that was
# killed leaves none behind for long.
wine_server_linger=900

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

# The build that the demonstration and the benchmark run: the 32-bit program,
# the main one, where the host runs it (or where asked: wine_pick_build x86);
# else the 64-bit one. Sets wine_build_preset, wine_build_arch and
# wine_build_why; fails where the 32-bit program was asked for and cannot run.
wine_pick_build() {
    if wine_runs_32bit; then
        wine_build_preset=windows wine_build_arch=x86
        wine_build_why="the 32-bit program, the main one: this host runs 32-bit Windows programs"
        [ "${1:-}" != x86 ] || wine_build_why="the 32-bit program, as asked"
    elif [ "${1:-}" = x86 ]; then
        return 1
    else
        wine_build_preset=windows64 wine_build_arch=x64
        wine_build_why="the 64-bit program, because 32-bit programs cannot run on this host ($(wine32_missing_reason))"
    fi
}

# Claims the folder of prefixes for this run, until it ends: the lock is held
# by this shell, and no server or service it starts inherits it. Waits while
# another run holds it.
wine_claim_prefixes() {
    [ -z "${wine_claim_fd:-}" ] || return 0
    mkdir -p "$(dirname "$wine_prefixes")"
    exec {wine_claim_fd}>"$wine_prefixes.lock"
    if ! flock -n "$wine_claim_fd"; then
        echo "wine: waiting for another run that uses the prefixes in $wine_prefixes" >&2
        flock "$wine_claim_fd"
    fi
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
# system read-only. Where they can, the template keeps copies of them, so
# that no Windows program can write into Wine itself.
wine_own_files_writable() {
    local dir
    for dir in $(wine_own_dirs); do
        [ -w "$dir" ] && return 0
    done
    return 1
}

# Wine's HID bus driver asks SDL for game controllers every few
# milliseconds, for as long as the prefix runs: a steady load that slows
# every test (by much in the emulated machine), for devices that no test
# uses. The driver still runs and still finds the system's own devices.
wine_quiet_devices() {
    WINEPREFIX=$1 "$wine_boot_loader" reg add 'HKLM\System\CurrentControlSet\Services\winebus' \
        /v "Enable SDL" /t REG_DWORD /d 0 /f </dev/null
}

# wine_template_boot TEMPLATE: makes a new prefix there, by a server of its
# own, which has ended (and written the registry) when this returns. On a
# host that is busy building (or in the emulated machine beside such a host)
# a first boot can fail for want of time: it is tried again.
wine_template_boot() {
    local template=$1 log="$1.boot.log" attempt
    for attempt in 1 2 3; do
        rm -rf "$template" && mkdir -p "$template"
        if WINEPREFIX=$template "$wine_boot_loader" wineboot -i </dev/null >"$log" 2>&1 {wine_claim_fd}>&- &&
            wine_quiet_devices "$template" >>"$log" 2>&1 {wine_claim_fd}>&-; then
            WINEPREFIX=$template wineserver -w </dev/null >/dev/null 2>&1 || true
            return 0
        fi
        WINEPREFIX=$template wineserver -k </dev/null >/dev/null 2>&1 || true
        echo "wine: 'wineboot -i' failed making $template (attempt $attempt)" >&2
    done
    wine_fail "'wineboot -i' failed three times making the prefix $template; the last lines of its output ($log): $(tail -5 "$log" | tr '\n' ' ')"
}

# wine_template_make TEMPLATE KEY: the template from the cache, else made
# now and kept there. Runs holding the cache's lock: two runs that need the
# same template make it once, and the other waits for it.
wine_template_make() {
    local template=$1 key=$2 cached="$wine_prefix_cache/$wine_kind-$2.tar"
    if [ "$wine_prefix_cache" != none ] && [ -f "$cached" ] && tar -xf "$cached" -C "$template" 2>/dev/null; then
        return 0
    fi
    wine_template_boot "$template"
    if [[ "$key" == *-linked ]]; then
        /usr/bin/python3 "$relauncher_root/scripts/wine-own-files.py" link "$template" $(wine_own_dirs)
        : >"$template/.wine-own-files"
    else
        /usr/bin/python3 "$relauncher_root/scripts/wine-own-files.py" list "$template" $(wine_own_dirs) \
            >"$template/.wine-own-files"
    fi
    [ "$wine_prefix_cache" != none ] && mkdir -p "$wine_prefix_cache" 2>/dev/null || return 0
    tar -cf "$cached.partial.$$" -C "$template" . && mv "$cached.partial.$$" "$cached" ||
        rm -f "$cached.partial.$$"
    # Templates of another Wine or set-up are not used again (those with
    # links, or without, are kept for the other kind of place).
    find "$wine_prefix_cache" -maxdepth 1 -name "$wine_kind-*.tar" \
        ! -name "$wine_kind-$wine_template_key.tar" ! -name "$wine_kind-$wine_template_key-linked.tar" \
        -delete 2>/dev/null || true
}

# The prefix every slot is copied from, made once per Wine and set-up.
wine_template() {
    local template="$wine_prefixes/template" stamp="$wine_prefixes/template.version" key=$wine_template_key
    wine_own_files_writable || key+="-linked"
    [ -d "$template" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$wine_kind-$key" ] && return
    # Another Wine, or another set-up, made these: none of them fits any more.
    rm -rf "$wine_prefixes"
    mkdir -p "$template"
    if [ "$wine_prefix_cache" != none ]; then
        with_lock "$wine_prefix_cache" wine_template_make "$template" "$key" || exit 1
    else
        wine_template_make "$template" "$key"
    fi
    echo "$wine_kind-$key" >"$stamp"
}

# A slot: Wine's own files linked to the template's (they are only read),
# everything else copied, so that nothing a slot writes reaches the
# template or another slot.
wine_copy_template() {
    local prefix=$1
    rm -rf "$prefix.partial"
    /usr/bin/python3 "$relauncher_root/scripts/wine-own-files.py" slot "$wine_prefixes/template" "$prefix.partial" ||
        wine_fail "cannot copy the prefix template to $prefix"
    mv "$prefix.partial" "$prefix"
}

# wine_start [BUILD...]: the slots of these builds (all that run here when
# none is named), each a copy of the template, each with a persistent server
# whose services are started. Claims the prefixes for this run. Stops the
# script with a line that says what failed.
#
# A plain "wineboot" starts them: "wineboot -i" would update the prefix
# again, and under a persistent server that leaves a second service manager
# behind, which starts Wine's device drivers anew every few seconds as long
# as the server runs.
wine_start() {
    local archs=("$@") arch slot prefix pids=() started=() failed=0
    [ ${#archs[@]} -gt 0 ] || read -r -a archs <<<"$(wine_archs)"
    wine_claim_prefixes
    wine_template
    for arch in "${archs[@]}"; do
        for slot in $(seq "$wine_slots"); do
            prefix=$(wine_prefix "$arch" "$slot")
            [ -d "$prefix" ] || wine_copy_template "$prefix"
            # Neither the server nor Wine's background services may inherit
            # our output: whatever reads it (CTest, a pipe) would wait for
            # them forever. A server that already runs for it is fine.
            WINEPREFIX=$prefix wineserver -p"$wine_server_linger" </dev/null >/dev/null 2>&1 {wine_claim_fd}>&- || true
            started+=("$prefix")
            WINEPREFIX=$prefix "$wine_boot_loader" wineboot </dev/null >"$prefix.boot.log" 2>&1 {wine_claim_fd}>&- &
            pids+=($!)
        done
    done
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
    if [ "$failed" -ne 0 ]; then
        # Once more, one at a time, for the same reason as the template's.
        for prefix in "${started[@]}"; do
            WINEPREFIX=$prefix "$wine_boot_loader" wineboot </dev/null >"$prefix.boot.log" 2>&1 {wine_claim_fd}>&- ||
                wine_fail "'wineboot' failed twice in $prefix; the last lines of its output: $(tail -5 "$prefix.boot.log" | tr '\n' ' ')"
        done
    fi
}

# wine_server_pid PREFIX: the process of the prefix's own server, which works
# in a folder named after the prefix's device and inode
# (/tmp/wine-XXXXXX/server-DEV-INODE, in hexadecimal): found by that folder,
# not by a name.
wine_server_pid() {
    local dev inode folder proc
    read -r dev inode < <(stat -c '%d %i' "$1")
    folder=$(printf 'server-%x-%x' "$dev" "$inode")
    for proc in /proc/[0-9]*; do
        if [[ "$(readlink "$proc/cwd" 2>/dev/null)" == */"$folder" ]]; then
            echo "${proc#/proc/}"
            return 0
        fi
    done
    return 1
}

# Ends the servers of every slot of the prefixes this run claimed, also of
# those a subshell started; a run that claimed none stops nothing.
wine_stop() {
    local prefix
    [ -n "${wine_claim_fd:-}" ] || return 0
    for prefix in "$wine_prefixes"/x86-* "$wine_prefixes"/x64-*; do
        [ -d "$prefix" ] && [[ "$prefix" != *.partial ]] || continue
        WINEPREFIX=$prefix wineserver -k </dev/null >/dev/null 2>&1 || true
    done
}
