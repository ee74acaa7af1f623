# A cross-build for arm64 (aarch64) with Debian's cross compiler and its multiarch
# packages, after `dpkg --add-architecture arm64`: g++-aarch64-linux-gnu, and for the
# tests libgtest-dev:arm64 and the arm64 run-time, libc6:arm64 and libstdc++6:arm64.
# cmake --preset arm64 uses it.
#
# Multiarch puts the arm64 libraries and their CMake packages under
# /usr/lib/aarch64-linux-gnu beside the host's, with the headers shared in
# /usr/include: CMAKE_LIBRARY_ARCHITECTURE has find_package look there, and no
# root path is set, so find_program still finds the host's tools (ffmpeg, netpbm).
#
# The tests run under qemu-user. The arm64 libc6 puts the dynamic loader where the
# program names it (/lib/ld-linux-aarch64.so.1) and the libraries where that loader
# looks, so the emulator needs no -L (QEMU_LD_PREFIX): that prefix would stand in for
# every absolute path that exists under it, "/" first of all, and the output's folder
# walk from "/" would start in /usr/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
