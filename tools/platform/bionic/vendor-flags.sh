# shellcheck shell=bash disable=SC2034  # the variables are check-bionic's
# The flags Soong gives a vendor cc_binary's C++ sources and its link, in
# Soong's order (build/soong/cc: compiler.go, binary.go, linker.go, stl.go;
# the lists in config/global.go, clang.go, arm_device.go, arm64_device.go),
# less what only matters to Soong's own build (colour, deps files, -g, -B).
# The lists are those of Debian's packaged Soong (2020), which holds them,
# with what Android 14 added as the platform README names it: the
# availability guard, auto-initialised locals, -Wimplicit-fallthrough.
# Sourced by check-bionic; the module's own cflags go between
# soong_cppflags and soong_no_override_cflags, as Soong puts them.

# ctx.inVendor(): the vendor variant's macros.
soong_vendor_cflags=(-D__ANDROID_VENDOR__ -D__ANDROID_VNDK__)

# CommonClangGlobalCflags: commonGlobalCflags, ClangExtraCflags, the
# availability guard bionic's headers rely on, and auto-initialised locals.
soong_common_cflags=(
  -DANDROID -fmessage-length=0 -W -Wall -Wno-unused -Winit-self -Wpointer-arith
  -Wunreachable-code-loop-increment -no-canonical-prefixes -DNDEBUG -UDEBUG -fno-exceptions
  -Wno-multichar -O2 -fno-strict-aliasing -Werror=date-time -Werror=pragma-pack
  -Werror=pragma-pack-suspicious-include -Werror=unreachable-code-loop-increment
  -D__compiler_offsetof=__builtin_offsetof -faddrsig -fcommon -Werror=int-conversion
  -Wno-reserved-id-macro -Wno-unused-command-line-argument -Wno-sign-compare -Wno-defaulted-function-deleted
  -Wno-inconsistent-missing-override -Wno-c99-designator
  -Wunguarded-availability -D__ANDROID_UNAVAILABLE_SYMBOLS_ARE_WEAK__
  -ftrivial-auto-var-init=zero -enable-trivial-auto-var-init-zero-knowing-it-will-be-removed-from-clang
)

# DeviceClangGlobalCflags (-nostdlibinc is replaced by check-bionic's -nostdinc).
# shellcheck disable=SC2054  # -Wa,... is one flag
soong_device_cflags=(
  -ffunction-sections -fdata-sections -fno-short-enums -funwind-tables -fstack-protector-strong
  -Wa,--noexecstack -D_FORTIFY_SOURCE=2 -Wstrict-aliasing=2 -Werror=return-type
  -Werror=non-virtual-dtor -Werror=address -Werror=sequence-point -Werror=format-security
)

# binary.go: every dynamic bionic executable is position independent.
soong_binary_cflags=(-fPIE)

# CommonClangGlobalCppflags, DeviceGlobalCppflags, CppStdVersion (the module
# sets no cpp_std) and, without rtti: true, -fno-rtti.
soong_cppflags=(
  -Wsign-promo -Wimplicit-fallthrough -D_LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS
  -Wno-gnu-include-next -fvisibility-inlines-hidden -std=gnu++17 -fno-rtti
)

# NoOverrideClangGlobalCflags: after the module's own flags.
soong_no_override_cflags=(
  -Werror=int-to-pointer-cast -Werror=pointer-to-int-cast -Wno-void-pointer-to-enum-cast
  -Wno-void-pointer-to-int-cast -Wno-pointer-to-int-cast -Werror=fortify-source
  -Werror=address-of-temporary -Werror=return-type -Wno-tautological-constant-compare
  -Wno-tautological-type-limit-compare -Wno-reorder-init-list -Wno-implicit-int-float-conversion
  -Wno-int-in-bool-context -Wno-sizeof-array-div -Wno-tautological-overlap-compare
  -Wno-deprecated-copy -Wno-range-loop-construct -Wno-misleading-indentation
  -Wno-zero-as-null-pointer-constant -Wno-deprecated-anon-enum-enum-conversion
  -Wno-deprecated-enum-enum-conversion -Wno-string-compare -Wno-enum-enum-conversion
  -Wno-enum-float-conversion -Wno-pessimizing-move -Wno-non-c-typedef-for-linkage
)

# The architecture's flags: before the global ones its instruction set (arm
# is Thumb) and its own; after them the toolchain's and the arch variant's
# (arm64 armv8-a; arm armv7-a-neon, a generic CPU), less what Soong filters
# out for clang (-mthumb-interwork).
arch_cflags() {
  case $1 in
    arm64)
      arch_pre=(-Werror=implicit-function-declaration)
      arch_post=(-march=armv8-a) ;;
    arm)
      arch_pre=(-mthumb -Os -fomit-frame-pointer)
      arch_post=(-msoft-float -march=armv7-a -mfloat-abi=softfp -mfpu=neon) ;;
  esac
}

# DeviceGlobalLldflags, the packed relocations of API 28 on, --no-undefined,
# the architecture's, and binary.go's for a dynamic executable.
link_flags() {
  link=(-z noexecstack -z relro -z now --build-id=md5 --warn-shared-textrel --fatal-warnings
    --no-undefined-version --pack-dyn-relocs=android+relr --use-android-relr-tags --no-undefined
    -pie -Bdynamic --gc-sections -z nocopyreloc)
  case $1 in
    arm64) link+=(--hash-style=gnu -z separate-code --icf=safe -z max-page-size=4096
      --dynamic-linker=/system/bin/linker64) ;;
    arm) link+=(--icf=safe --hash-style=gnu -m armelf --fix-cortex-a8
      --dynamic-linker=/system/bin/linker) ;;
  esac
}
