#!/usr/bin/env bash
# check-launch-calls.sh x86|x64 RELAUNCHER_EXE PREFIXES: runs the real program under
# Wine's relay and exec traces, in a package whose launcher is not running
# (and not there), and checks the calls it makes to the system, in order, on
# its own thread: SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)
# before its first process snapshot; after its last snapshot,
# AllowSetForegroundWindow(ASFW_ANY) once, then CoInitializeEx(NULL,
# COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE), then one ShellExecuteExW
# with SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI and the same request as ever,
# then CoUninitialize, then exit code 0.
# Wine does not enforce the foreground lock, and its shell does not hand an
# .exe to COM or finish a request later: the traces show what is asked of
# Windows, where and with what, not what Windows' own shell would do with it.
set -euo pipefail
arch=$1 program=$2 prefixes=$3
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d /tmp/relauncher-launch-calls.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-launch-calls: $*" >&2; exit 1; }

mkdir -p "$work/Pkg/App/tool"
cp "$program" "$work/Pkg/App/tool/Relauncher.exe"
status=0
WINEDEBUG=+relay,+exec "$root/scripts/wine-run" --prefixes "$prefixes" --slot ctest "$arch" "$work/Pkg/App/tool/Relauncher.exe" --reopen "C:\\My Docs\\f.txt" \
    </dev/null >/dev/null 2>"$work/trace" || status=$?
[ "$status" -eq 0 ] || fail "exit code $status"

# The tool's own thread: the one that asks the shell. Its calls of the
# system, in order, one a line (a forwarded export shows under the DLL that
# holds it: ole32's COM calls under combase).
thread=$(grep -m1 -o '^[0-9a-f]*:Call shell32\.ShellExecuteExW(' "$work/trace" | cut -d: -f1) ||
    fail "no ShellExecuteExW in the trace"
steps='KERNEL32\.SetDefaultDllDirectories|KERNEL32\.CreateToolhelp32Snapshot|user32\.AllowSetForegroundWindow'
steps+='|(ole32|combase)\.CoInitializeEx|shell32\.ShellExecute(Ex)?W|(ole32|combase)\.CoUninitialize|KERNEL32\.ExitProcess'
calls=$(grep -E "^$thread:Call ($steps)\(" "$work/trace" | sed -E "s/^$thread:Call ([A-Za-z0-9_.]*)\(([^)]*)\).*/\1(\2)/") ||
    fail "none of the tool's calls in the trace"
calls_shown=$(tr '\n' ' ' <<<"$calls")
line_of() { grep -nE "$1" <<<"$calls" | cut -d: -f1; }

restrict=$(line_of '^KERNEL32\.SetDefaultDllDirectories\(')
snapshots=$(line_of '^KERNEL32\.CreateToolhelp32Snapshot\(')
first_snapshot=${snapshots%%$'\n'*} last_snapshot=${snapshots##*$'\n'}
grant=$(line_of '^user32\.AllowSetForegroundWindow\(')
enter=$(line_of '\.CoInitializeEx\(')
request=$(line_of '^shell32\.ShellExecuteExW\(')
leave=$(line_of '\.CoUninitialize\(')
end=$(line_of '^KERNEL32\.ExitProcess\(')
for what in restrict first_snapshot grant enter request leave end; do
    [ -n "${!what}" ] || fail "no $what among the tool's calls: $calls_shown"
done
for step in SetDefaultDllDirectories AllowSetForegroundWindow CoInitializeEx 'ShellExecute(Ex)?W' CoUninitialize; do
    count=$(grep -cE "\.$step\(" <<<"$calls") || true
    [ "$count" -eq 1 ] || fail "not one $step: $calls_shown"
done
# grep -c fails when it counts none.
all_requests=$(grep -cE ':Call shell32\.ShellExecute(Ex)?W\(' "$work/trace") || true
[ "$all_requests" -eq 1 ] || fail "not one request to the shell on any thread: $all_requests"
[[ $restrict -lt $first_snapshot && $last_snapshot -lt $grant && $grant -lt $enter && $enter -lt $request &&
   $request -lt $leave && $leave -lt $end ]] || fail "the calls come out of order: $calls_shown"

# Their arguments, leading zeros dropped (a 64-bit trace shows whole registers).
arguments() { sed -n "${1}p" <<<"$calls" | sed -E 's/^[^(]*\((.*)\)$/\1/; s/(^|,)0+([0-9a-f])/\1\2/g'; }
restrict_arguments=$(arguments "$restrict")
grant_arguments=$(arguments "$grant")
enter_arguments=$(arguments "$enter")
end_arguments=$(arguments "$end")
[ "$restrict_arguments" = 800 ] || fail "the search is not the system folder's alone: $restrict_arguments"
[ "$grant_arguments" = ffffffff ] || fail "the grant is not for any process: $grant_arguments"
[ "$enter_arguments" = 0,6 ] ||
    fail "COM is not entered in a single-threaded apartment without OLE 1.0 DDE: $enter_arguments"
[ "$end_arguments" = 0 ] || fail "the end is not exit code 0: $end_arguments"

# The request itself, from the exec trace of the shell (which may cut the
# line in two where a relay line comes between): the mask, no window, open,
# the launcher in the root, the parameters, the root as the folder,
# SW_SHOWNORMAL.
shown=$(grep -o 'mask=0x[0-9a-f]* hwnd=.*' "$work/trace") || fail "no request in the exec trace"
requests=$(grep -c . <<<"$shown") || true
[ "$requests" -eq 1 ] || fail "not one request in the exec trace: $shown"
win_root="Z:${work//\//\\\\}\\\\Pkg"
grep -qE '^mask=0x00000500 hwnd=0+ ' <<<"$shown" || fail "not SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI without a window: $shown"
for part in ' verb=L"open" ' " file=L\"$win_root\\\\Tarnquill.exe\" " ' parm=L"--reopen \"C:\\My Docs\\f.txt\"" ' \
            " dir=L\"$win_root\" " ' show=0x00000001 '; do
    grep -qF -- "$part" <<<"$shown" || fail "the request changed: $shown lacks $part"
done
echo "check-launch-calls: $arch: SetDefaultDllDirectories(0x800), snapshot, AllowSetForegroundWindow(ASFW_ANY)," \
     "CoInitializeEx(NULL, 0x6), ShellExecuteExW(mask 0x500), CoUninitialize, exit code 0"
