# Cross build for Windows x86-64 with Debian's mingw-w64 (posix threads flavour).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZELM_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZELM_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZELM_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZELM_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZELM_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Every binary stands alone: C and C++ runtimes and winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Tests and tools run under Wine; the top-level list replaces this with the
# wrapper that gives each build folder its own prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
