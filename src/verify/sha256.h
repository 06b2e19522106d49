#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

// OpenSSL's digest context, named here so that callers need not include
// OpenSSL's headers.
struct evp_md_ctx_st;

namespace korvela::verify {

inline constexpr std::size_t kSha256HexLength = 64;

// A SHA-256 digest computed piece by piece through OpenSSL, which uses the
// processor's SHA instructions where it has them.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(const void* data, std::size_t size);
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
  // The digest of everything given so far, as 64 lower-case hex digits. The
  // object then starts over, ready for new data.
  std::string FinishHex();

 private:
  struct ContextDeleter {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, ContextDeleter> context_;
};

std::string Sha256Hex(std::string_view bytes);

// Lower-case hex of a finished digest, as checksum files write it.
std::string DigestHex(const unsigned char* digest, unsigned int length);

// The size of the read buffer for files: large enough that the system calls
// cost little, small enough to stay in the processor's cache while it is
// hashed.
inline constexpr std::size_t kHashReadBlock = 256 * 1024;

// Reads the open descriptor from `offset` up to `end` (or to the end of the
// file when `end` is empty) into the digest, ending early once a stop is
// requested. Returns the number of bytes read, or nothing after a read error
// (errno is kept).
std::optional<std::uint64_t> HashDescriptorRange(int fd, std::uint64_t offset, std::optional<std::uint64_t> end,
                                                 Sha256& digest, std::stop_token stop = {});

// The SHA-256 of a whole file, or nothing when it cannot be read (`error`
// then says why, "stopped" after a stop requested on the way).
std::optional<std::string> Sha256OfFile(const std::filesystem::path& path, std::string* error = nullptr,
                                        std::stop_token stop = {});

// True for exactly 64 hex digits, in either case.
bool IsSha256Hex(std::string_view text);
// The same digits in lower case.
std::string LowerHex(std::string_view text);

}  // namespace korvela::verify
