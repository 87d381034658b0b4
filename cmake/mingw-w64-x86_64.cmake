# Cross toolchain for 64-bit Windows: Debian's mingw-w64 compilers with the POSIX thread model
# (std::thread and std::mutex need it), the dependency cache made by scripts/windows-deps.sh as
# the only place libraries are looked for, and Wine to run what is built (tests under ctest).
#
#   cmake -S . -B build-win --toolchain cmake/mingw-w64-x86_64.cmake -DKYR_WIN_DEPS=$(scripts/windows-deps.sh --print-prefix)
#
# Executables are linked statically against libgcc, libstdc++ and winpthread, so a plant computer
# needs no DLL beside them that Windows does not ship itself.
#
# Before ctest, `scripts/windows-deps.sh --start-wine` starts Wine's server and background
# processes for a while: the first test would otherwise start them with its own output pipe, and
# ctest would wait for that pipe as long as they run.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KYR_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${KYR_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KYR_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KYR_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${KYR_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KYR_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

# The dependency prefix. try_compile() projects re-read this file without the cache, so the value
# travels to them through the environment as well.
if(NOT KYR_WIN_DEPS AND DEFINED ENV{KYR_WIN_DEPS})
    set(KYR_WIN_DEPS "$ENV{KYR_WIN_DEPS}")
endif()
set(KYR_WIN_DEPS "${KYR_WIN_DEPS}" CACHE PATH "Prefix of the cross-built Windows dependencies")
if(NOT KYR_WIN_DEPS)
    message(FATAL_ERROR "KYR_WIN_DEPS is not set: pass -DKYR_WIN_DEPS=$(scripts/windows-deps.sh --print-prefix)")
endif()
set(ENV{KYR_WIN_DEPS} "${KYR_WIN_DEPS}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KYR_WIN_DEPS KYR_WINEPREFIX)

# Libraries, headers and packages come from the cache and the compiler's own sysroot only, never
# from the build machine; programs (code generators, Wine) from the build machine.
set(CMAKE_FIND_ROOT_PATH "${KYR_WIN_DEPS}" /usr/${KYR_MINGW_TRIPLET})
list(PREPEND CMAKE_PREFIX_PATH "${KYR_WIN_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config (used by some find modules for hints) must not report the build machine's libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${KYR_WIN_DEPS}/lib/pkgconfig:${KYR_WIN_DEPS}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# Only static archives live in the cache.
set(BUILD_SHARED_LIBS OFF CACHE BOOL "")
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .lib)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Wine's 64-bit loader. Debian keeps it off PATH (/usr/lib/wine/wine64); other layouts put it in
# the multiarch directory or on PATH.
find_program(KYR_WINE64 NAMES wine64
             PATHS /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine /usr/lib64/wine /opt/wine-stable/bin
             DOC "Wine's 64-bit loader, used to run the Windows executables")
if(KYR_WINE64)
    # A Wine prefix of the project's own (made on first use), without the Mono and Gecko
    # installers that would otherwise stop the first start to ask.
    if(NOT KYR_WINEPREFIX)
        if(DEFINED ENV{KYR_WINEPREFIX})
            set(KYR_WINEPREFIX "$ENV{KYR_WINEPREFIX}")
        elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
            set(KYR_WINEPREFIX "$ENV{XDG_CACHE_HOME}/selvo_bridge/wine64")
        else()
            set(KYR_WINEPREFIX "$ENV{HOME}/.cache/selvo_bridge/wine64")
        endif()
    endif()
    set(KYR_WINEPREFIX "${KYR_WINEPREFIX}" CACHE PATH "Wine prefix in which the executables run")
    set(ENV{KYR_WINEPREFIX} "${KYR_WINEPREFIX}")
    set(CMAKE_CROSSCOMPILING_EMULATOR
        ${CMAKE_COMMAND} -E env WINEPREFIX=${KYR_WINEPREFIX} WINEDEBUG=-all
        "WINEDLLOVERRIDES=mscoree,mshtml=" ${KYR_WINE64})
else()
    message(WARNING "wine64 not found: Windows executables can be built but not run")
endif()
