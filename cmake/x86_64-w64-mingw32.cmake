# Cross-build for 64-bit Windows with Debian's mingw-w64. Test programs run
# under Wine's 64-bit loader, which also works on hosts whose kernel refuses
# 32-bit code.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(RELAUNCHER_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
