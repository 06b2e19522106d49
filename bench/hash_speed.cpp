// Hashes one file with the program's SHA-256 reader (the one that checks a
// finished download when it could not follow it while it was written) and
// prints the digest and the seconds it took. bench/hash_speed.sh runs it
// beside coreutils' sha256sum.

#include <chrono>
#include <cstdio>
#include <string>

#include "verify/sha256.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  const auto digest = korvela::verify::Sha256OfFile(argv[1], &error);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!digest) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
    return 1;
  }
  std::printf("%s %.6f\n", digest->c_str(), seconds);
  return 0;
}
