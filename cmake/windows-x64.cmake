# Cross compiling for Windows x64 with MinGW-w64's -posix compilers (the
# default variant has no std::thread). KAVORIN_WIN_PREFIX is the folder of
# static libraries that scripts/win-deps builds; only it and MinGW's own
# folder are searched, so no Linux library or header can slip in.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-ar CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-ranlib CACHE FILEPATH "")

if(NOT KAVORIN_WIN_PREFIX AND DEFINED ENV{KAVORIN_WIN_PREFIX})
  set(KAVORIN_WIN_PREFIX "$ENV{KAVORIN_WIN_PREFIX}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KAVORIN_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH "${KAVORIN_WIN_PREFIX}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives before import libraries, so that zlib and the rest link in.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .dll.a)

set(ENV{PKG_CONFIG_LIBDIR} "${KAVORIN_WIN_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
