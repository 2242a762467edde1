# 64-bit ARM: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZARN_TRIPLET aarch64-linux-gnu)
set(ZARN_QEMU_USER qemu-aarch64-static)
set(ZARN_DEVICE_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
