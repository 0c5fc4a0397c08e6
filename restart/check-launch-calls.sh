#!/usr/bin/env bash
# check-launch-calls.sh x86|x64 RELAUNCHER_EXE PREFIXES: runs the real program under
# Wine's relay trace, in a package whose launcher is not running (and not
# there), and checks the calls it makes to the system at its launch, in order:
# its last process snapshot, then AllowSetForegroundWindow(ASFW_ANY) once,
# then one ShellExecuteW with the same request as ever, then exit code 0.
# Wine does not enforce the foreground lock, so the effect of the grant cannot
# be seen here; the trace shows that it is made, where, and with what.
set -euo pipefail
arch=$1 program=$2 prefixes=$3
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d /tmp/relauncher-launch-calls.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-launch-calls: $*" >&2; exit 1; }

mkdir -p "$work/Pkg/App/tool"
cp "$program" "$work/Pkg/App/tool/Relauncher.exe"
status=0
WINEDEBUG=+relay "$root/scripts/wine-run" --prefixes "$prefixes" --slot ctest "$arch" "$work/Pkg/App/tool/Relauncher.exe" --reopen "C:\\My Docs\\f.txt" \
    </dev/null >/dev/null 2>"$work/trace" || status=$?
[ "$status" -eq 0 ] || fail "exit code $status"

# The tool's own thread: the one that asks the shell. Its calls, in order,
# one a line; calls made inside ShellExecuteW are left out.
thread=$(grep -m1 -o '^[0-9a-f]*:Call shell32\.ShellExecuteW(' "$work/trace" | cut -d: -f1) ||
    fail "no ShellExecuteW in the trace"
calls=$(grep "^$thread:Call " "$work/trace" | sed -n '1,/shell32\.ShellExecuteW(/p')
last_snapshot=$(grep -n 'KERNEL32\.CreateToolhelp32Snapshot(' <<<"$calls" | tail -1 | cut -d: -f1) || true
grants=$(grep -n 'user32\.AllowSetForegroundWindow(' <<<"$calls" || true)
shell=$(grep -n 'shell32\.ShellExecuteW(' <<<"$calls" | cut -d: -f1)
[ -n "$last_snapshot" ] || fail "no process snapshot before the launch"
# grep -c fails when it counts none.
grant_count=$(grep -c . <<<"$grants") || true
[ "$grant_count" -eq 1 ] || fail "not one grant before the launch: ${grants:-none}"
request_count=$(grep -c ':Call shell32\.ShellExecuteW(' "$work/trace") || true
[ "$request_count" -eq 1 ] || fail "not one request to the shell"
grant_line=${grants%%:*}
[[ $last_snapshot -lt $grant_line && $grant_line -lt $shell ]] ||
    fail "the calls come out of order: snapshot at $last_snapshot, grant at $grant_line, shell at $shell"
grep -q 'user32\.AllowSetForegroundWindow(ffffffff)' <<<"$grants" || fail "the grant is not for any process: $grants"
# The request itself, as before: no window, open, the launcher in the root,
# the parameters, the root as the folder, SW_SHOWNORMAL (the last argument,
# of which a 64-bit trace shows the whole register).
request=$(sed -n "${shell}p" <<<"$calls")
win_root="Z:${work//\//\\\\}\\\\Pkg"
for part in '(00000000,' ' L"open",' " L\"$win_root\\\\Tarnquill.exe\"," \
            ' L"--reopen \"C:\\My Docs\\f.txt\"",' " L\"$win_root\","; do
    grep -qF -- "$part" <<<"$request" || fail "the request changed: $request lacks $part"
done
grep -qE '[0-9a-f]*0*1\) ret=' <<<"$request" || fail "the request changed: $request is not SW_SHOWNORMAL"
echo "check-launch-calls: $arch: snapshot, AllowSetForegroundWindow(ASFW_ANY), ShellExecuteW, exit code 0"
