# SPDX-License-Identifier: BSD-2-Clause
# Shared by the cross toolchain files: Debian's cross compiler for
# GLEAN_CROSS_TRIPLET, qemu-user to run what it builds (make_filter, which
# makes the seccomp filter, among them), and the target's libelf, zlib and
# libseccomp as unpacked from their Debian packages into
# build/cross/TRIPLET by .ci/run. The program is linked statically, which
# qemu-user runs without the target's dynamic loader and libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${GLEAN_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${GLEAN_CROSS_TRIPLET}-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR ${GLEAN_CROSS_EMULATOR})

get_filename_component(GLEAN_CROSS_ROOT "${CMAKE_CURRENT_LIST_DIR}/../build/cross/${GLEAN_CROSS_TRIPLET}" ABSOLUTE)
set(GLEAN_CROSS_LIBDIR "${GLEAN_CROSS_ROOT}/usr/lib/${GLEAN_CROSS_TRIPLET}")
set(ENV{PKG_CONFIG_LIBDIR} "${GLEAN_CROSS_LIBDIR}/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${GLEAN_CROSS_ROOT}")
set(ENV{PKG_CONFIG_ALLOW_SYSTEM_CFLAGS} 1)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -L${GLEAN_CROSS_LIBDIR}")
# libelf.a needs zlib after it.
set(CMAKE_CXX_STANDARD_LIBRARIES "-lz")

set(CMAKE_FIND_ROOT_PATH "${GLEAN_CROSS_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
