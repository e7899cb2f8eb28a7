# 32-bit ARM hard-float, the controllers' architecture, from Debian's cross
# compiler with armhf multiarch libraries; tests run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# The multiarch loader and libraries (libc6:armhf) go together, and their
# folder must come first, or the loader picks up the host's
# 32-bit x86 libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR
  qemu-arm
  -E LD_LIBRARY_PATH=/usr/lib/arm-linux-gnueabihf:/lib/arm-linux-gnueabihf:/usr/arm-linux-gnueabihf/lib)
# pkg-config must describe the armhf libraries, not the host's (FindEXPAT
# asks it first).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
