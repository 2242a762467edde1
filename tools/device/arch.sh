# The emulated device's facts per architecture, in one place. Sourced by
# build-image and run-device with $arch set to amd64, arm64 or armhf.
# loader is the programs' dynamic loader; android_libdir and android_linker
# are where a phone keeps the system's libraries and its loader, whose labels
# the enforcing run gives them.
# shellcheck shell=bash
case $arch in
  amd64)
    triplet=x86_64-linux-gnu
    loader=/lib64/ld-linux-x86-64.so.2
    android_libdir=/system/lib64
    android_linker=/system/bin/linker64
    kernel_package=linux-image-amd64      # the kernel it depends on is used
    qemu=qemu-system-x86_64
    qemu_package=qemu-system-x86
    machine=(-machine q35 -cpu max -m 2048)
    # The TSC is read in user space, as an architected timer is on a phone;
    # left to itself the guest takes the HPET, a system call per clock read.
    console_args="console=ttyS0 clocksource=tsc tsc=reliable"
    disk_bus=virtio-blk-pci
    disk_modules="virtio_pci virtio_blk"
    ;;
  arm64)
    triplet=aarch64-linux-gnu
    loader=/lib/ld-linux-aarch64.so.1
    android_libdir=/system/lib64
    android_linker=/system/bin/linker64
    kernel_package=linux-image-arm64
    qemu=qemu-system-aarch64
    qemu_package=qemu-system-arm
    machine=(-machine virt -cpu cortex-a57 -m 2048)
    console_args="console=ttyAMA0"
    disk_bus=virtio-blk-device
    disk_modules="virtio_mmio virtio_blk"
    ;;
  armhf)
    triplet=arm-linux-gnueabihf
    loader=/lib/ld-linux-armhf.so.3
    android_libdir=/system/lib
    android_linker=/system/bin/linker
    kernel_package=linux-image-armmp
    qemu=qemu-system-arm
    qemu_package=qemu-system-arm
    # The armmp kernel has no LPAE: keep all memory below 4 GiB.
    machine=(-machine virt,highmem=off -cpu cortex-a15 -m 1024)
    console_args="console=ttyAMA0"
    disk_bus=virtio-blk-device
    disk_modules="virtio_mmio virtio_blk"
    ;;
  *)
    echo "unknown device architecture '$arch' (amd64, arm64 or armhf)" >&2
    exit 2
    ;;
esac
host_arch=$(dpkg --print-architecture)
