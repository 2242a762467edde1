# Where each architecture's build of a variant lives, and how it is
# configured: x86-64 natively in build/<variant>, ARM cross-built in
# build/<arch>-<variant>. Sourced by the tools; defines
#   configure_build ARCH VARIANT [SOURCE]   configures it; sets $build
#   kernel_image [KERNEL]   the emulated device's image of that kernel series
#                           (default 6.1) in $build; sets $image and
#                           $image_target, the target that builds it
# SOURCE: another tree (an older revision) to configure the same way, with
# this tree's toolchain files; its builds go in SOURCE/build.
# shellcheck shell=bash
configure_build() {
  local arch=$1 variant=$2 top
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  local source=${3:-$top}
  local toolchain=()
  case $arch in
    amd64) build=$source/build/$variant ;;
    arm64) build=$source/build/arm64-$variant
           toolchain=(-DCMAKE_TOOLCHAIN_FILE="$top/cmake/aarch64-linux-gnu.cmake") ;;
    armhf) build=$source/build/armhf-$variant
           toolchain=(-DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabihf.cmake") ;;
    *) echo "unknown architecture '$arch' (amd64, arm64 or armhf)" >&2; return 2 ;;
  esac
  cmake -S "$source" -B "$build" "${toolchain[@]}" -DCMAKE_BUILD_TYPE="$variant" >/dev/null
}

kernel_image() {
  local kernel own top
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  # The series' own name, and the build's (tools/device/kernel.sh).
  kernel=$(kernel=${1:-} && . "$top/tools/device/kernel.sh" && echo "$kernel") || return 2
  own=$(sed -n 's/^ZARN_DEVICE_KERNEL:STRING=//p' "$build/CMakeCache.txt")
  own=$(kernel=$own && . "$top/tools/device/kernel.sh" && echo "$kernel") || return 2
  if [ "$kernel" = "$own" ]; then
    image=$build/device/image image_target=device_image
  else
    image=$build/device/image-$kernel image_target=device_image-$kernel
  fi
}
