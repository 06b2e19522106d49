#include "verify/running_digests.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "verify/evp_digest.h"
#include "verify/sha256.h"

namespace korvela::verify {

struct RunningDigests::Running {
  EvpContext context;
  HashAlgorithm algorithm = HashAlgorithm::Sha256;
  std::uint64_t position = 0;

  void Start() {
    context = NewEvpContext(algorithm);
    position = 0;
  }
};

RunningDigests::RunningDigests() = default;
RunningDigests::~RunningDigests() = default;
RunningDigests::RunningDigests(RunningDigests&&) noexcept = default;
RunningDigests& RunningDigests::operator=(RunningDigests&&) noexcept = default;

void RunningDigests::Add(HashAlgorithm algorithm) {
  if (running_.contains(algorithm)) return;
  auto running = std::make_unique<Running>();
  running->algorithm = algorithm;
  running->Start();
  running_[algorithm] = std::move(running);
}

bool RunningDigests::Has(HashAlgorithm algorithm) const { return running_.contains(algorithm); }

std::optional<std::uint64_t> RunningDigests::Position(HashAlgorithm algorithm) const {
  const auto found = running_.find(algorithm);
  if (found == running_.end()) return std::nullopt;
  return found->second->position;
}

std::uint64_t RunningDigests::Behind() const {
  std::uint64_t least = UINT64_MAX;
  for (const auto& [algorithm, running] : running_) least = std::min(least, running->position);
  return running_.empty() ? 0 : least;
}

void RunningDigests::Update(std::uint64_t offset, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (auto& [algorithm, running] : running_) {
    // An algorithm takes the part of the piece that starts where it stands.
    if (!running->context || running->position < offset || running->position >= offset + size) continue;
    const auto skip = static_cast<std::size_t>(running->position - offset);
    EVP_DigestUpdate(running->context.get(), bytes + skip, size - skip);
    running->position += size - skip;
  }
}

void RunningDigests::Reset() {
  for (auto& [algorithm, running] : running_) running->Start();
}

std::map<HashAlgorithm, std::string> RunningDigests::Finish(std::uint64_t length) {
  std::map<HashAlgorithm, std::string> values;
  for (auto& [algorithm, running] : running_) {
    if (running->position != length || !running->context) continue;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(running->context.get(), digest, &size);
    running->context.reset();
    values[algorithm] = DigestHex(digest, size);
  }
  return values;
}

}  // namespace korvela::verify
