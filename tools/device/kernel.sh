# The emulated device's facts per kernel series, in one place: the generic
# kernels phones run that Debian packages. Sourced by build-image and the
# tools that take --kernel, with $kernel set (empty: the default).
#   release        the Debian release whose kernel package is used; only the
#                  kernel and its modules come from it, the device's userland
#                  stays the build host's release
#   module_dir     where that package keeps its modules, under its root
#   module_suffix  their file name's ending: .ko, or .ko.xz (xz-compressed,
#                  unpacked when the image is built: busybox insmod takes
#                  only plain modules)
# shellcheck shell=bash
kernels="5.10 6.1 6.12"
default_kernel=6.1
kernel=${kernel:-$default_kernel}
case $kernel in
  5.10)  # Android 12 to 14
    release=bullseye
    module_dir=lib/modules
    module_suffix=.ko
    ;;
  6.1)  # Android 14 and 15
    release=bookworm
    module_dir=lib/modules
    module_suffix=.ko
    ;;
  6.12)  # Android 16
    release=trixie
    module_dir=usr/lib/modules
    module_suffix=.ko.xz
    ;;
  *)
    echo "unknown kernel '$kernel' ($kernels)" >&2
    exit 2
    ;;
esac
