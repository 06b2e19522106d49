#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace korvela::verify {

// The hash functions vendors publish checksums in. SHA-256, SHA-512 and
// BLAKE2b-512 are strong; MD5 and SHA-1 still find a damaged file, but
// anyone can make a second file with the same value.
enum class HashAlgorithm { Sha256, Sha512, Blake2b512, Sha1, Md5 };

// "SHA-256", "BLAKE2b-512" and so on, as the downloads window names them.
const char* AlgorithmName(HashAlgorithm algorithm);
// The number of hex digits of a value.
std::size_t HexLength(HashAlgorithm algorithm);
bool IsWeak(HashAlgorithm algorithm);
// Stronger first: the order in which published values are preferred.
int Strength(HashAlgorithm algorithm);

// True for exactly `length` hex digits, in either case.
bool IsHexOfLength(std::string_view text, std::size_t length);

// The digests of one file in several algorithms, read once. Nothing when
// it cannot be read (`error` says why) or a stop was requested on the way
// (`error` is "stopped").
std::optional<std::vector<std::string>> DigestsOfFile(const std::filesystem::path& path,
                                                      const std::vector<HashAlgorithm>& algorithms,
                                                      std::string* error = nullptr, std::stop_token stop = {});

// The digest of bytes in memory, as lower-case hex.
std::string DigestHex(HashAlgorithm algorithm, std::string_view bytes);

}  // namespace korvela::verify
