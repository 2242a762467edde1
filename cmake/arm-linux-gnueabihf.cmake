# 32-bit ARM userspace (long and time_t of 32 bits, as on 32-bit devices):
# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(ZARN_TRIPLET arm-linux-gnueabihf)
set(ZARN_QEMU_USER qemu-arm-static)
set(ZARN_DEVICE_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
