# Cross-build for 32-bit Windows with Debian's mingw-w64. Test programs run
# under Wine's 32-bit loader.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(RELAUNCHER_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
