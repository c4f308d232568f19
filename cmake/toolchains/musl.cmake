# A musl target, as scripts/cross-build sets it up with
# scripts/cross/make-musl-sysroot: Debian's gcc and g++ for SUPSTAT_GNU_TRIPLET,
# pointed at musl's headers, start files and C library by the specs file
# SUPSTAT_MUSL_SPECS; tests run under SUPSTAT_QEMU with the target's root
# SUPSTAT_TARGET_ROOT (both empty for the build machine's own architecture).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${SUPSTAT_PROCESSOR})
set(CMAKE_C_COMPILER ${SUPSTAT_GNU_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${SUPSTAT_GNU_TRIPLET}-g++)
set(CMAKE_C_FLAGS_INIT "-specs=${SUPSTAT_MUSL_SPECS}")
set(CMAKE_CXX_FLAGS_INIT "-specs=${SUPSTAT_MUSL_SPECS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# g++ links C++ programs with a libstdc++ built for glibc; nothing here
# needs it, so the compiler checks stop short of linking.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
  SUPSTAT_PROCESSOR SUPSTAT_GNU_TRIPLET SUPSTAT_MUSL_SPECS SUPSTAT_QEMU SUPSTAT_TARGET_ROOT)
if(SUPSTAT_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SUPSTAT_QEMU} -L ${SUPSTAT_TARGET_ROOT})
endif()
