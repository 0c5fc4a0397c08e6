# What both mingw-w64 toolchain files share. The including file sets
# CMAKE_SYSTEM_PROCESSOR, RELAUNCHER_MINGW_TRIPLE (i686-w64-mingw32 or
# x86_64-w64-mingw32) and RELAUNCHER_WINE_ARCH (x86 or x64, for scripts/wine-run).
#
# Debian's posix thread model, which has std::mutex for GoogleTest.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${RELAUNCHER_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RELAUNCHER_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${RELAUNCHER_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${RELAUNCHER_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Test programs run under Wine, with the loader for their architecture.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run ${RELAUNCHER_WINE_ARCH})
