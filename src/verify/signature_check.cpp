#include "verify/signature_check.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "verify/rnp_handles.h"

namespace korvela::verify {
namespace {

using Status = SignatureResult::Status;

std::string Upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Without RNP no signature can be read. The check then reports that it was
// not made, rather than that there was nothing to check.
std::optional<SignatureResult> WithoutTheLibrary() {
  std::string error;
  if (rnp::Open(&error)) return std::nullopt;
  SignatureResult result;
  result.status = Status::UnknownKey;
  result.detail = error;
  return result;
}

// A key store with every pinned key; null when RNP cannot make one.
rnp::Ffi StoreOf(const KeyRing& keys) {
  auto ffi = rnp::NewFfi();
  if (!ffi) return nullptr;
  for (const auto& key : keys.keys) {
    auto input = rnp::InputOf(key.key_data);
    char* results = nullptr;
    if (input &&
        rnp::Library().rnp_import_keys(ffi.get(), input.get(), RNP_LOAD_SAVE_PUBLIC_KEYS, &results) == RNP_SUCCESS) {
      rnp::Library().rnp_buffer_destroy(results);
    }
  }
  return ffi;
}

// The primary key's fingerprint of a key handle (itself, or the primary of
// a subkey).
std::string PrimaryFingerprintOf(rnp_key_handle_t key) {
  bool primary = false;
  char* text = nullptr;
  if (rnp::Library().rnp_key_is_primary(key, &primary) != RNP_SUCCESS) return {};
  const auto result =
      primary ? rnp::Library().rnp_key_get_fprint(key, &text) : rnp::Library().rnp_key_get_primary_fprint(key, &text);
  if (result != RNP_SUCCESS) return {};
  return Upper(rnp::Take(text));
}

// Why a pinned key may not vouch for anything: revoked, or its expiry (or a
// signing subkey's) has passed. A key past its expiry no longer speaks for
// its vendor, even for what it signed while valid: the vendor has moved to
// a new key, and an old signature is how an image that has been pulled
// would still look. Empty when the key is valid.
std::string WhyNotValid(rnp_ffi_t ffi, rnp_key_handle_t key, const std::string& primary_fingerprint, bool* expired) {
  rnp_key_handle_t primary_handle = nullptr;
  if (rnp::Library().rnp_locate_key(ffi, "fingerprint", primary_fingerprint.c_str(), &primary_handle) != RNP_SUCCESS ||
      !primary_handle) {
    return "the key cannot be found";
  }
  rnp::Key primary(primary_handle);
  const auto now = static_cast<uint64_t>(std::time(nullptr));
  for (rnp_key_handle_t handle : {primary.get(), key}) {
    bool revoked = false;
    if (rnp::Library().rnp_key_is_revoked(handle, &revoked) != RNP_SUCCESS || revoked) return "the key is revoked";
    uint64_t valid_till = 0;
    if (rnp::Library().rnp_key_valid_till64(handle, &valid_till) != RNP_SUCCESS) return "the key is not valid";
    if (valid_till <= now) {
      *expired = true;
      return valid_till == 0 ? "the key is not valid" : "the key expired on " + ExpiryDate(valid_till);
    }
  }
  return {};
}

// Reads the outcome of a verification that has run: the first signature
// that names a pinned key decides; a signature by a key not pinned counts
// only when there is no such one.
SignatureResult Outcome(rnp_ffi_t ffi, const KeyRing& keys, rnp_op_verify_t op, rnp_result_t executed) {
  SignatureResult result;
  size_t count = 0;
  if (rnp::Library().rnp_op_verify_get_signature_count(op, &count) != RNP_SUCCESS || count == 0) {
    result.status = Status::NoSignature;
    result.detail = executed == RNP_SUCCESS ? "no signature" : rnp::Library().rnp_result_to_string(executed);
    return result;
  }
  std::optional<SignatureResult> unknown;
  for (size_t i = 0; i < count; ++i) {
    rnp_op_verify_signature_t signature = nullptr;
    if (rnp::Library().rnp_op_verify_get_signature_at(op, i, &signature) != RNP_SUCCESS) continue;
    const rnp_result_t status = rnp::Library().rnp_op_verify_signature_get_status(signature);
    SignatureResult one;
    rnp_signature_handle_t handle = nullptr;
    if (rnp::Library().rnp_op_verify_signature_get_handle(signature, &handle) == RNP_SUCCESS && handle) {
      rnp::SignatureHandle owner(handle);
      char* text = nullptr;
      if (rnp::Library().rnp_signature_get_key_fprint(handle, &text) == RNP_SUCCESS && text)
        one.signer = Upper(rnp::Take(text));
      if (one.signer.empty() && rnp::Library().rnp_signature_get_keyid(handle, &text) == RNP_SUCCESS && text) {
        one.signer = Upper(rnp::Take(text));
      }
    }
    rnp_key_handle_t key_handle = nullptr;
    if (rnp::Library().rnp_op_verify_signature_get_key(signature, &key_handle) != RNP_SUCCESS || !key_handle) {
      one.status = Status::UnknownKey;
      one.detail = rnp::Library().rnp_result_to_string(status);
      if (!unknown) unknown = one;
      continue;
    }
    rnp::Key key(key_handle);
    const auto primary = PrimaryFingerprintOf(key.get());
    one.key = keys.Find(primary);
    if (!one.key) {
      one.status = Status::UnknownKey;
      if (!unknown) unknown = one;
      continue;
    }
    one.signer = primary;
    if (auto why = WhyNotValid(ffi, key.get(), primary, &one.expired); !why.empty()) {
      one.status = Status::KeyNotValid;
      one.detail = std::move(why);
    } else if (status == RNP_SUCCESS) {
      one.status = Status::Good;
    } else {
      one.status = Status::Bad;
      one.detail = rnp::Library().rnp_result_to_string(status);
    }
    return one;
  }
  return unknown ? *unknown : result;
}

SignatureResult Verify(const KeyRing& keys, rnp_input_t data, rnp_input_t signature) {
  SignatureResult result;
  auto ffi = StoreOf(keys);
  if (!ffi || !data || !signature) {
    result.detail = "the signature check could not be set up";
    return result;
  }
  rnp_op_verify_t op = nullptr;
  if (rnp::Library().rnp_op_verify_detached_create(&op, ffi.get(), data, signature) != RNP_SUCCESS) {
    result.detail = "not an OpenPGP signature";
    return result;
  }
  rnp::Verify owner(op);
  const auto executed = rnp::Library().rnp_op_verify_execute(op);
  return Outcome(ffi.get(), keys, op, executed);
}

}  // namespace

namespace {

constexpr std::string_view kBeginSigned = "-----BEGIN PGP SIGNED MESSAGE-----";
constexpr std::string_view kEndSignature = "-----END PGP SIGNATURE-----";

// Where a line that starts with `marker` begins, from `from` on.
std::size_t LineStarting(std::string_view text, std::string_view marker, std::size_t from = 0) {
  for (auto at = text.find(marker, from); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return at;
  }
  return std::string_view::npos;
}

// The clear-signed message itself, from its first armour line to the end of
// its signature: text around it is signed by nobody, and RNP refuses a
// message that does not start with its armour.
std::string_view ArmouredPart(std::string_view text) {
  const auto begin = LineStarting(text, kBeginSigned);
  if (begin == std::string_view::npos) return {};
  const auto end = LineStarting(text, kEndSignature, begin);
  if (end == std::string_view::npos) return text.substr(begin);
  auto stop = text.find('\n', end);
  stop = stop == std::string_view::npos ? text.size() : stop + 1;
  return text.substr(begin, stop - begin);
}

}  // namespace

bool IsClearSigned(std::string_view text) { return LineStarting(text, kBeginSigned) != std::string_view::npos; }

SignatureResult CheckClearSigned(const KeyRing& keys, std::string_view message) {
  if (auto missing = WithoutTheLibrary()) return *missing;
  SignatureResult result;
  auto ffi = StoreOf(keys);
  auto input = rnp::InputOf(ArmouredPart(message));
  rnp_output_t output_handle = nullptr;
  // The signed text of a checksum list is small; the fetch caps it anyway.
  if (!ffi || !input || rnp::Library().rnp_output_to_memory(&output_handle, 0) != RNP_SUCCESS) {
    result.detail = "the signature check could not be set up";
    return result;
  }
  rnp::Output output(output_handle);
  rnp_op_verify_t op = nullptr;
  if (rnp::Library().rnp_op_verify_create(&op, ffi.get(), input.get(), output.get()) != RNP_SUCCESS) {
    result.detail = "not an OpenPGP message";
    return result;
  }
  rnp::Verify owner(op);
  const auto executed = rnp::Library().rnp_op_verify_execute(op);
  result = Outcome(ffi.get(), keys, op, executed);
  uint8_t* buffer = nullptr;
  size_t length = 0;
  if (result.status == Status::Good &&
      rnp::Library().rnp_output_memory_get_buf(output.get(), &buffer, &length, false) == RNP_SUCCESS && buffer) {
    result.signed_text.assign(reinterpret_cast<const char*>(buffer), length);
  }
  return result;
}

SignatureResult CheckDetached(const KeyRing& keys, std::string_view data, std::string_view signature) {
  if (auto missing = WithoutTheLibrary()) return *missing;
  auto data_input = rnp::InputOf(data);
  auto signature_input = rnp::InputOf(signature);
  return Verify(keys, data_input.get(), signature_input.get());
}

namespace {

struct StreamReader {
  const ReadMore* read = nullptr;
  bool failed = false;
};

bool ReadStreamChunk(void* app_ctx, void* buf, size_t len, size_t* read) {
  auto* reader = static_cast<StreamReader*>(app_ctx);
  const auto got = (*reader->read)(buf, len);
  if (!got) {
    reader->failed = true;
    return false;
  }
  *read = *got;
  return true;
}

}  // namespace

SignatureResult CheckDetachedStream(const KeyRing& keys, const ReadMore& read, std::string_view signature) {
  if (auto missing = WithoutTheLibrary()) return *missing;
  SignatureResult result;
  StreamReader reader{&read};
  rnp_input_t input = nullptr;
  if (rnp::Library().rnp_input_from_callback(&input, ReadStreamChunk, nullptr, &reader) != RNP_SUCCESS) {
    result.detail = "the signature check could not be set up";
    return result;
  }
  rnp::Input data(input);
  auto signature_input = rnp::InputOf(signature);
  result = Verify(keys, data.get(), signature_input.get());
  if (reader.failed) {
    result = SignatureResult{};
    result.detail = "the data cannot be read";
  }
  return result;
}

SignatureResult CheckDetachedFile(const KeyRing& keys, const std::filesystem::path& file, std::string_view signature,
                                  std::stop_token stop) {
  if (auto missing = WithoutTheLibrary()) return *missing;
  SignatureResult result;
  std::FILE* handle = std::fopen(file.c_str(), "rbe");
  if (!handle) {
    result.detail = "the file cannot be read";
    return result;
  }
  bool stopped = false;
  const ReadMore read = [&](void* buffer, std::size_t length) -> std::optional<std::size_t> {
    if (stop.stop_requested()) {
      stopped = true;
      return std::nullopt;
    }
    const auto got = std::fread(buffer, 1, length, handle);
    if (got == 0 && std::ferror(handle)) return std::nullopt;
    return got;
  };
  result = CheckDetachedStream(keys, read, signature);
  std::fclose(handle);
  if (stopped) {
    result = SignatureResult{};
    result.detail = "stopped";
  } else if (result.detail == "the data cannot be read") {
    result.detail = "the file cannot be read";
  }
  return result;
}

}  // namespace korvela::verify
