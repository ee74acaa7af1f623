# A cross-build for arm64 (aarch64) with Debian's cross compiler and its multiarch
# libraries: g++-aarch64-linux-gnu, and libgtest-dev:arm64 for the tests (after
# `dpkg --add-architecture arm64`). cmake --preset arm64 uses it.
#
# Multiarch puts the arm64 libraries and their CMake packages under
# /usr/lib/aarch64-linux-gnu beside the host's, with the headers shared in
# /usr/include: CMAKE_LIBRARY_ARCHITECTURE has find_package look there, and no
# root path is set, so find_program still finds the host's tools (ffmpeg, netpbm).
#
# The tests run under qemu-user; -L makes it take the arm64 dynamic loader and libc
# from /usr/aarch64-linux-gnu (QEMU_LD_PREFIX does the same from the environment).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
