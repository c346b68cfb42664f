# SPDX-License-Identifier: BSD-2-Clause
# Cross build for IBM Z (Debian s390x), big-endian, run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(GLEAN_CROSS_TRIPLET s390x-linux-gnu)
set(GLEAN_CROSS_EMULATOR qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
