# SPDX-License-Identifier: BSD-2-Clause
# Cross build for 64-bit Arm (Debian arm64), run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(GLEAN_CROSS_TRIPLET aarch64-linux-gnu)
set(GLEAN_CROSS_EMULATOR qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
