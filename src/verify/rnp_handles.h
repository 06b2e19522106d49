#pragma once

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <memory>
#include <string>
#include <string_view>

// Owners for RNP's C handles, so that every path out of a check frees them.
namespace korvela::verify::rnp {

struct FfiDeleter {
  void operator()(rnp_ffi_st* ffi) const { rnp_ffi_destroy(ffi); }
};
struct InputDeleter {
  void operator()(rnp_input_st* input) const { rnp_input_destroy(input); }
};
struct OutputDeleter {
  void operator()(rnp_output_st* output) const { rnp_output_destroy(output); }
};
struct KeyDeleter {
  void operator()(rnp_key_handle_st* key) const { rnp_key_handle_destroy(key); }
};
struct VerifyDeleter {
  void operator()(rnp_op_verify_st* op) const { rnp_op_verify_destroy(op); }
};
struct SignatureDeleter {
  void operator()(rnp_signature_handle_st* signature) const { rnp_signature_handle_destroy(signature); }
};
struct BufferDeleter {
  void operator()(char* buffer) const { rnp_buffer_destroy(buffer); }
};

using Ffi = std::unique_ptr<rnp_ffi_st, FfiDeleter>;
using Input = std::unique_ptr<rnp_input_st, InputDeleter>;
using Output = std::unique_ptr<rnp_output_st, OutputDeleter>;
using Key = std::unique_ptr<rnp_key_handle_st, KeyDeleter>;
using Verify = std::unique_ptr<rnp_op_verify_st, VerifyDeleter>;
using SignatureHandle = std::unique_ptr<rnp_signature_handle_st, SignatureDeleter>;
using Buffer = std::unique_ptr<char, BufferDeleter>;

// A key store of its own, holding no keys yet; null when RNP fails. Its log
// goes nowhere: a hostile signature must not fill the terminal.
inline Ffi NewFfi() {
  rnp_ffi_t ffi = nullptr;
  if (rnp_ffi_create(&ffi, "GPG", "GPG") != RNP_SUCCESS) return nullptr;
  Ffi owner(ffi);
  rnp_ffi_set_log_fd(ffi, -1);
  return owner;
}

// Input over bytes that the caller keeps alive while it is used.
inline Input InputOf(std::string_view bytes) {
  rnp_input_t input = nullptr;
  // RNP refuses a null pointer even for no bytes.
  static const uint8_t empty = 0;
  const auto* data = bytes.empty() ? &empty : reinterpret_cast<const uint8_t*>(bytes.data());
  if (rnp_input_from_memory(&input, data, bytes.size(), false) != RNP_SUCCESS) return nullptr;
  return Input(input);
}

inline std::string Take(char* text) {
  Buffer owner(text);
  return text ? std::string(text) : std::string();
}

}  // namespace korvela::verify::rnp
