#!/usr/bin/env bash
# check-header.sh HEADER: compiles relauncher_start.h on its own with both
# mingw-w64 compilers at the project's warning level, and checks that a caller
# who drops StartRelauncher's result is told so (an error under -Werror).
set -euo pipefail
header=$(realpath "$1")
work=$(mktemp -d /tmp/relauncher-header.XXXXXX)
trap 'rm -rf "$work"' EXIT
flags=(-std=c++17 -Wall -Wextra -Wpedantic -Wconversion -Werror -fsyntax-only -I "$(dirname "$header")")

cat > "$work/uses.cpp" <<'CPP'
#include "relauncher_start.h"
bool Restart(const std::wstring& tool) {
    const relauncher::StartResult started = relauncher::StartRelauncher(tool, {L"--reopen", L"C:\\My Docs\\"});
    return started.started();
}
CPP
cat > "$work/drops.cpp" <<'CPP'
#include "relauncher_start.h"
void Restart(const std::wstring& tool) { relauncher::StartRelauncher(tool, {}); }
CPP

for compiler in i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix; do
    "$compiler" "${flags[@]}" "$work/uses.cpp" || { echo "check-header: $compiler: warnings or errors" >&2; exit 1; }
    if "$compiler" "${flags[@]}" "$work/drops.cpp" 2>"$work/drops.log" ||
        ! grep -q "nodiscard" "$work/drops.log"; then
        echo "check-header: $compiler does not refuse a dropped result for being dropped" >&2
        exit 1
    fi
    echo "check-header: $compiler: compiles cleanly; a dropped result is an error"
done
