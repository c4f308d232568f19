# Shared by the toolchain files: Debian's cross compilers for
# SUPSTAT_TARGET_TRIPLET, and the target's own Debian packages unpacked in
# SUPSTAT_TARGET_SYSROOT (scripts/cross/make-sysroot) for the Lua headers and,
# where the sysroot has an interpreter, for running the tests under
# qemu-user (SUPSTAT_QEMU).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${SUPSTAT_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${SUPSTAT_TARGET_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SUPSTAT_TARGET_SYSROOT)
if(SUPSTAT_TARGET_SYSROOT)
  set(ENV{PKG_CONFIG_LIBDIR}
    "${SUPSTAT_TARGET_SYSROOT}/usr/lib/${SUPSTAT_TARGET_TRIPLET}/pkgconfig:${SUPSTAT_TARGET_SYSROOT}/usr/share/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${SUPSTAT_TARGET_SYSROOT}")
  # Debian's luaconf.h includes a header from the multiarch directory.
  set(CMAKE_CXX_FLAGS_INIT "-isystem ${SUPSTAT_TARGET_SYSROOT}/usr/include/${SUPSTAT_TARGET_TRIPLET}")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SUPSTAT_QEMU} -L ${SUPSTAT_TARGET_SYSROOT})
endif()
