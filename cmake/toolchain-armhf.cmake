# Cross build for 32-bit ARM Linux with hard-float (Debian armhf), with the
# armhf libraries installed beside the native ones through Debian multiarch.
# Test programs run under qemu-user; scripts/test-armhf.sh sets everything up.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Multiarch: libraries, headers and CMake package configs live under the
# arm-linux-gnueabihf triplet inside the ordinary /usr tree. CMAKE_FIND_ROOT_PATH
# stays unset on purpose: re-rooting the search hides those package configs.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The client's machines have a 32-bit size_t but 64-bit file offsets and
# times; build for exactly that.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
# -Wno-psabi: GCC notes an ABI change of GCC 7.1 on every std::map use.
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -Wno-psabi")

# Without binfmt_misc the kernel cannot start an armhf program by itself, so
# ctest and gtest_discover_tests go through the emulator. The armhf loader is
# found at /lib/ld-linux-armhf.so.3 through multiarch: no QEMU_LD_PREFIX.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static)

# The server is not part of the client's platform; it is built natively only.
set(BRAX_BUILD_SERVER OFF CACHE BOOL "Build the build server")
