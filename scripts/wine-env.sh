# Sourced by the scripts that run Windows programs: one Wine prefix for the
# project, and a persistent wineserver so that each program starts fast.
wine_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX="${WINEPREFIX:-$wine_root/build/wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

wine_start() {
    mkdir -p "$WINEPREFIX"
    # Neither the server nor Wine's background services may inherit our
    # output: whatever reads it (CTest, a pipe) would wait for them forever.
    # A server that already runs for this prefix is fine as it is.
    wineserver -p </dev/null >/dev/null 2>&1 || true
    wine wineboot -i </dev/null >/dev/null 2>&1
}

wine_stop() {
    wineserver -k </dev/null >/dev/null 2>&1 || true
}
