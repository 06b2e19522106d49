#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "verify/rnp_library.h"

// Owners for RNP's C handles, so that every path out of a check frees them.
namespace korvela::verify::rnp {

struct FfiDeleter {
  void operator()(rnp_ffi_st* ffi) const { Library().rnp_ffi_destroy(ffi); }
};
struct InputDeleter {
  void operator()(rnp_input_st* input) const { Library().rnp_input_destroy(input); }
};
struct OutputDeleter {
  void operator()(rnp_output_st* output) const { Library().rnp_output_destroy(output); }
};
struct KeyDeleter {
  void operator()(rnp_key_handle_st* key) const { Library().rnp_key_handle_destroy(key); }
};
struct VerifyDeleter {
  void operator()(rnp_op_verify_st* op) const { Library().rnp_op_verify_destroy(op); }
};
struct SignatureDeleter {
  void operator()(rnp_signature_handle_st* signature) const { Library().rnp_signature_handle_destroy(signature); }
};
struct BufferDeleter {
  void operator()(char* buffer) const { Library().rnp_buffer_destroy(buffer); }
};

using Ffi = std::unique_ptr<rnp_ffi_st, FfiDeleter>;
using Input = std::unique_ptr<rnp_input_st, InputDeleter>;
using Output = std::unique_ptr<rnp_output_st, OutputDeleter>;
using Key = std::unique_ptr<rnp_key_handle_st, KeyDeleter>;
using Verify = std::unique_ptr<rnp_op_verify_st, VerifyDeleter>;
using SignatureHandle = std::unique_ptr<rnp_signature_handle_st, SignatureDeleter>;
using Buffer = std::unique_ptr<char, BufferDeleter>;

// A key store of its own, holding no keys yet; null when RNP fails or is
// missing. Its log goes nowhere: a hostile signature must not fill the
// terminal.
inline Ffi NewFfi() {
  if (!Open()) return nullptr;
  rnp_ffi_t ffi = nullptr;
  if (Library().rnp_ffi_create(&ffi, "GPG", "GPG") != RNP_SUCCESS) return nullptr;
  Ffi owner(ffi);
  Library().rnp_ffi_set_log_fd(ffi, -1);
  return owner;
}

// Input over bytes that the caller keeps alive while it is used; null when
// RNP is missing.
inline Input InputOf(std::string_view bytes) {
  if (!Open()) return nullptr;
  rnp_input_t input = nullptr;
  // RNP refuses a null pointer even for no bytes.
  static const uint8_t empty = 0;
  const auto* data = bytes.empty() ? &empty : reinterpret_cast<const uint8_t*>(bytes.data());
  if (Library().rnp_input_from_memory(&input, data, bytes.size(), false) != RNP_SUCCESS) return nullptr;
  return Input(input);
}

inline std::string Take(char* text) {
  Buffer owner(text);
  return text ? std::string(text) : std::string();
}

}  // namespace korvela::verify::rnp
