# Supplies the sealed-pack key K and the update-package public key to the
# build as a generated source file in the build folder. The key itself never
# enters the repository.
set(_gen_dir ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${_gen_dir})

if(VELMORA_PACK_KEY_FILE)
  if(NOT EXISTS "${VELMORA_PACK_KEY_FILE}")
    message(FATAL_ERROR "VELMORA_PACK_KEY_FILE does not exist: ${VELMORA_PACK_KEY_FILE}")
  endif()
  set(_key_file "${VELMORA_PACK_KEY_FILE}")
else()
  set(_key_file ${_gen_dir}/pack_key.bin)
  if(NOT EXISTS ${_key_file})
    execute_process(
      COMMAND sh -c "head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \\n'"
      OUTPUT_VARIABLE _rand_hex RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0 OR NOT _rand_hex)
      message(FATAL_ERROR "could not make a random sealed-pack key")
    endif()
    file(WRITE ${_key_file} "${_rand_hex}")
    message(STATUS "No VELMORA_PACK_KEY_FILE given: made a random sealed-pack key in the build folder; packs sealed by this build open only with it")
  endif()
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_key_file}")

# Whole content less trailing line breaks, as hex bytes.
file(READ "${_key_file}" _key_hex HEX)
string(REGEX REPLACE "((0d)|(0a))+$" "" _key_hex "${_key_hex}")
string(LENGTH "${_key_hex}" _key_len)
if(_key_len EQUAL 0)
  message(FATAL_ERROR "the sealed-pack key file is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _key_bytes "${_key_hex}")

if(NOT VELMORA_UPDATE_PUBKEY)
  # The project's own update-package verifying key (public half only).
  set(VELMORA_UPDATE_PUBKEY "xqgJ5IAct6+Jg3W7UI+lc0cu+QNAPaDNdAKDFQ8BN+g=")
endif()

set(_gen_src ${_gen_dir}/build_keys.cpp)
file(CONFIGURE OUTPUT ${_gen_src}.in CONTENT [=[
// Generated at configure time from the build's key settings. Do not commit.
#include "core/build_keys.h"

namespace velmora {

std::span<const unsigned char> build_pack_key() {
  static const unsigned char key[] = {@_key_bytes@};
  return {key, sizeof key};
}

std::string_view build_update_pubkey_b64() { return "@VELMORA_UPDATE_PUBKEY@"; }

}  // namespace velmora
]=] @ONLY)
# Only touch the real file when it changed, so rebuilds stay incremental.
file(COPY_FILE ${_gen_src}.in ${_gen_src} ONLY_IF_DIFFERENT)
set(VELMORA_GENERATED_SOURCES ${_gen_src})
