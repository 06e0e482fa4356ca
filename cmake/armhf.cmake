# Cross-build for the device: Raspberry Pi 2/3 (32-bit ARM, hard-float), Debian's cross
# toolchain and the :armhf multiarch libraries (scripts/setup.sh --arch armhf).
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(TARVIK_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${TARVIK_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TARVIK_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TARVIK_TRIPLET})
# Code for Debian's armhf baseline (ARMv7-A, VFPv3-D16, Thumb-2), which both the Pi 2
# (Cortex-A7) and the Pi 3 (Cortex-A53) run, like the Debian libraries it links. GCC's
# note that the passing of some arguments changed in GCC 7.1 concerns linking with
# code built by older compilers, which this build never does.
set(CMAKE_C_FLAGS_INIT "-Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
# Debian's wrapper looks only at the armhf .pc files.
set(PKG_CONFIG_EXECUTABLE /usr/bin/${TARVIK_TRIPLET}-pkg-config CACHE FILEPATH "")
# Libraries and headers come from the multiarch directories of the host's root; the
# programs built here (pagegen at build time, the tests) run under user-mode
# emulation with the same root as library prefix (the toolchain's own sysroot lacks
# the libraries, and threaded programs crash at start with it).
set(CMAKE_FIND_ROOT_PATH /usr/${TARVIK_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm -L /)
# The package's architecture (scripts/package.sh).
set(TARVIK_DEB_ARCH armhf)
