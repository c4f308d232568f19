# 32-bit little-endian MIPS (Debian mipsel): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mipsel.cmake
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(SUPSTAT_TARGET_TRIPLET mipsel-linux-gnu)
set(SUPSTAT_QEMU qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
