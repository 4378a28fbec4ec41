# Cross build of vorlan.exe for 64-bit Windows with MinGW-w64 (Debian:
# g++-mingw-w64-x86-64-posix). The tests run under Wine (Debian: wine64).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VORLAN_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VORLAN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VORLAN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VORLAN_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VORLAN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes and the threads library linked in, so that the .exe
# needs no DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Every test program of the build runs under Wine, in a Wine folder of the
# build's own. Started through env so that the folder and the quiet settings
# reach it; "mscoree,mshtml=" keeps Wine from offering to install .NET and a
# web engine on its first start.
set(VORLAN_WINE /usr/lib/wine/wine64 CACHE FILEPATH "Wine's program, which runs the tests")
set(VORLAN_WINESERVER /usr/lib/wine/wineserver CACHE FILEPATH "Wine's server")
set(VORLAN_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine" CACHE PATH "Wine folder of the test runs")
set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/bin/env WINEPREFIX=${VORLAN_WINE_PREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
    ${VORLAN_WINE})
