# Cross-builds orvel for 64-bit ARM (Debian arm64) with Debian's crossbuild-essential-arm64.
#
# The libraries come from a sysroot: Debian's arm64 packages unpacked into a directory (see
# scripts/package), never installed into the system, because some -dev packages cannot be
# installed for two architectures at once. Name it with -DORVEL_SYSROOT=<dir> or the
# ORVEL_SYSROOT environment variable.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT ORVEL_SYSROOT)
  set(ORVEL_SYSROOT "$ENV{ORVEL_SYSROOT}")
endif()
if(NOT ORVEL_SYSROOT OR NOT IS_DIRECTORY "${ORVEL_SYSROOT}/usr/lib/aarch64-linux-gnu")
  message(FATAL_ERROR "ORVEL_SYSROOT must name an unpacked arm64 sysroot (got '${ORVEL_SYSROOT}')")
endif()
# try_compile projects read this file again and need the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVEL_SYSROOT)
set(CMAKE_SYSROOT "${ORVEL_SYSROOT}")

# Programs from the build machine; libraries, headers and CMake packages only from the sysroot.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (libgit2, libssh2, cpp-httplib) reads the sysroot's .pc files and prefixes the
# paths they give with the sysroot.
set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${ORVEL_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${ORVEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ORVEL_SYSROOT}")

# The Debian architecture of the package.
set(ORVEL_DEB_ARCH arm64 CACHE STRING "Debian architecture of the package")
