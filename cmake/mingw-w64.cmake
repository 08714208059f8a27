# Cross-build for 64-bit Windows with Debian's MinGW-w64 (posix threads); tests run under Wine.
# DROVELIN_WIN_DEPS names the folder where scripts/setup-windows.sh installed OpenSSL,
# libdeflate, ISA-L and GoogleTest built for this target.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DROVELIN_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DROVELIN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DROVELIN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${DROVELIN_MINGW_PREFIX}-windres)

if(NOT DROVELIN_WIN_DEPS AND DEFINED ENV{DROVELIN_WIN_DEPS})
  set(DROVELIN_WIN_DEPS $ENV{DROVELIN_WIN_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${DROVELIN_MINGW_PREFIX} ${DROVELIN_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe each: the C and C++ runtimes and winpthreads are linked in, so a
# program imports only the system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Wine's loader runs the test programs (only `wine` is on PATH; wine64 lives here).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
