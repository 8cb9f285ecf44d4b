# The official BLAKE3 C implementation, compiled from the sources that Debian's
# librust-blake3-dev ships (scripts/setup unpacks them). On x86-64 unix the
# SSE2, SSE4.1, AVX2 and AVX-512 kernels are built from their assembly files
# and chosen at run time by blake3_dispatch.c; elsewhere the portable code is used.
set(ZELKOR_BLAKE3_ROOT "/opt/zelkor/blake3" CACHE PATH "Where scripts/setup unpacked librust-blake3-dev")
file(GLOB _blake3_dirs LIST_DIRECTORIES true "${ZELKOR_BLAKE3_ROOT}/usr/share/cargo/registry/blake3-*/c")
list(SORT _blake3_dirs)
list(POP_BACK _blake3_dirs BLAKE3_SOURCE_DIR)
if(NOT BLAKE3_SOURCE_DIR OR NOT EXISTS "${BLAKE3_SOURCE_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found under ${ZELKOR_BLAKE3_ROOT}; run scripts/setup")
endif()

add_library(blake3 STATIC
  ${BLAKE3_SOURCE_DIR}/blake3.c
  ${BLAKE3_SOURCE_DIR}/blake3_dispatch.c
  ${BLAKE3_SOURCE_DIR}/blake3_portable.c)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_SOURCE_DIR})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND UNIX)
  target_sources(blake3 PRIVATE
    ${BLAKE3_SOURCE_DIR}/blake3_sse2_x86-64_unix.S
    ${BLAKE3_SOURCE_DIR}/blake3_sse41_x86-64_unix.S
    ${BLAKE3_SOURCE_DIR}/blake3_avx2_x86-64_unix.S
    ${BLAKE3_SOURCE_DIR}/blake3_avx512_x86-64_unix.S)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  target_sources(blake3 PRIVATE ${BLAKE3_SOURCE_DIR}/blake3_neon.c)
  target_compile_definitions(blake3 PRIVATE BLAKE3_USE_NEON=1)
else()
  target_compile_definitions(blake3 PRIVATE
    BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
