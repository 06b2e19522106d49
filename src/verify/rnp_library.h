#pragma once

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <string>

// RNP and the Botan build under it are large C++ libraries: linked into the
// program they are mapped and relocated before main() on every start, for a
// check that runs only after a download. They are opened here instead, on
// the first signature or key that is read, and stay open.
namespace korvela::verify::rnp {

// Every RNP function the program calls. A function is added here, then
// called through Library().
#define KORVELA_RNP_FUNCTIONS(X)        \
  X(rnp_buffer_destroy)                 \
  X(rnp_ffi_create)                     \
  X(rnp_ffi_destroy)                    \
  X(rnp_ffi_set_log_fd)                 \
  X(rnp_identifier_iterator_create)     \
  X(rnp_identifier_iterator_destroy)    \
  X(rnp_identifier_iterator_next)       \
  X(rnp_import_keys)                    \
  X(rnp_input_destroy)                  \
  X(rnp_input_from_callback)            \
  X(rnp_input_from_memory)              \
  X(rnp_input_from_path)                \
  X(rnp_key_export)                     \
  X(rnp_key_get_fprint)                 \
  X(rnp_key_get_primary_fprint)         \
  X(rnp_key_handle_destroy)             \
  X(rnp_key_is_primary)                 \
  X(rnp_key_is_revoked)                 \
  X(rnp_key_valid_till64)               \
  X(rnp_load_keys)                      \
  X(rnp_locate_key)                     \
  X(rnp_op_verify_create)               \
  X(rnp_op_verify_destroy)              \
  X(rnp_op_verify_detached_create)      \
  X(rnp_op_verify_execute)              \
  X(rnp_op_verify_get_signature_at)     \
  X(rnp_op_verify_get_signature_count)  \
  X(rnp_op_verify_signature_get_handle) \
  X(rnp_op_verify_signature_get_key)    \
  X(rnp_op_verify_signature_get_status) \
  X(rnp_op_verify_signature_get_times)  \
  X(rnp_output_destroy)                 \
  X(rnp_output_memory_get_buf)          \
  X(rnp_output_to_memory)               \
  X(rnp_result_to_string)               \
  X(rnp_signature_get_key_fprint)       \
  X(rnp_signature_get_keyid)            \
  X(rnp_signature_handle_destroy)

struct Functions {
#define KORVELA_RNP_MEMBER(name) decltype(&::name) name = nullptr;
  KORVELA_RNP_FUNCTIONS(KORVELA_RNP_MEMBER)
#undef KORVELA_RNP_MEMBER
};

// Opens the library on the first call (from any thread; later calls return
// at once). Null, with *error set, when it or one of its functions cannot
// be found: a missing librnp then costs the signature check, not the
// program.
const Functions* Open(std::string* error = nullptr);

// The functions, for code that holds an RNP handle and so has opened the
// library already.
const Functions& Library();

}  // namespace korvela::verify::rnp
