#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "verify/checksum_fetch.h"

namespace korvela::verify {

// What is known of a finished (or running) download when its published
// checksum is looked for.
struct LookupRequest {
  // The address the file came from, after redirects.
  std::string download_address;
  // The names the file goes by (the name the server gave, the name in its
  // address); entries are matched against these, not against the name it
  // was saved under.
  std::vector<std::string> names;
  // The page where the download started: its address, its text and the
  // absolute addresses of its links.
  std::string page_address;
  std::string page_text;
  std::vector<std::string> page_links;
};

struct LookupResult {
  bool found = false;
  // The published SHA-256 values for the file (lower case), first the one
  // to show; usually one.
  std::vector<std::string> expected;
  // Where they were found: the page's address or the checksum file's.
  std::string source;
  // Every address fetched, in order, and why each was not used.
  struct Attempt {
    std::string address;
    FetchedText::Status status = FetchedText::Status::Unreachable;
    std::string note;
  };
  std::vector<Attempt> attempts;
};

// Looks for the file's published SHA-256: first on the page, then in the
// checksum files of ChecksumSourcesFor(), one after the other until one of
// them lists the file. A host that cannot be reached is not asked again, and
// no new fetch starts once `budget` has passed or *stop is set. Blocks: run
// it on a worker thread.
LookupResult LookUpPublishedChecksum(const LookupRequest& request, TextFetcher& fetcher,
                                     const std::atomic<bool>* stop = nullptr,
                                     std::chrono::seconds budget = std::chrono::seconds(120));

enum class ChecksumOutcome { Verified, Mismatch, NotFound };

// The verdict for a file whose SHA-256 is `actual`.
ChecksumOutcome Judge(const LookupResult& lookup, const std::string& actual);

}  // namespace korvela::verify
