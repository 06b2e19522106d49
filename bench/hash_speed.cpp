// Hashes one file with the program's readers and prints the digest and the
// seconds it took: SHA-256 with the reader that checks a finished download
// when it could not follow it while it was written, or, with an algorithm
// named, the second reading that a checksum in SHA-512, BLAKE2b-512, SHA-1
// or MD5 needs. bench/hash_speed.sh runs it beside coreutils' sha256sum.
//
//   korvela_bench_hash FILE [sha256|sha512|blake2b|sha1|md5]

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "verify/digest.h"
#include "verify/sha256.h"

int main(int argc, char** argv) {
  using korvela::verify::HashAlgorithm;
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s FILE [sha256|sha512|blake2b|sha1|md5]\n", argv[0]);
    return 2;
  }
  const std::string name = argc == 3 ? argv[2] : "sha256";
  std::optional<HashAlgorithm> algorithm;
  if (name == "sha512") algorithm = HashAlgorithm::Sha512;
  if (name == "blake2b") algorithm = HashAlgorithm::Blake2b512;
  if (name == "sha1") algorithm = HashAlgorithm::Sha1;
  if (name == "md5") algorithm = HashAlgorithm::Md5;
  if (!algorithm && name != "sha256") {
    std::fprintf(stderr, "unknown algorithm %s\n", name.c_str());
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  std::optional<std::string> digest;
  if (algorithm) {
    if (auto digests = korvela::verify::DigestsOfFile(argv[1], {*algorithm}, &error)) digest = digests->front();
  } else {
    digest = korvela::verify::Sha256OfFile(argv[1], &error);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!digest) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
    return 1;
  }
  std::printf("%s %.6f\n", digest->c_str(), seconds);
  return 0;
}
