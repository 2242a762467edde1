# Shared part of the cross toolchains: Debian's cross compiler for
# ZARN_TRIPLET, the target's libraries (GoogleTest among them) from Debian
# multiarch, and qemu-user to run the target's programs on the build host.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ZARN_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZARN_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ZARN_TRIPLET})
# The cross compiler's own sysroot holds libc and libstdc++; qemu-user loads
# them from there, the loader included. The loader must find that same libc
# first: the target's multiarch libc (GoogleTest's dependency) is another
# build of glibc, updated apart, and against this loader its pthread_create
# spins for ever. LeakSanitizer cannot stop threads under qemu-user, so a
# sanitized test would fail at exit for that alone; leaks are checked in the
# emulated device instead.
set(ZARN_SYSROOT /usr/${ZARN_TRIPLET})
set(CMAKE_CROSSCOMPILING_EMULATOR
    env;ASAN_OPTIONS=detect_leaks=0;${ZARN_QEMU_USER};-L;${ZARN_SYSROOT};-E;LD_LIBRARY_PATH=${ZARN_SYSROOT}/lib)
