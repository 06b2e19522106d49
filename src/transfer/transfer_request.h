#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "transfer/range_split.h"

namespace korvela::transfer {

// One download to be fetched by the program itself.
struct TransferRequest {
  std::string address;         // where the data is (after the engine's redirects)
  std::string page_address;    // the Referer's source (browser::ReferrerFor); empty for none
  std::string suggested_name;  // the server's or page's name for the file
  // The session's cookies for the address as lines of a Netscape cookie
  // file (domain, tail match, path, secure, expiry, name, value; a
  // "#HttpOnly_" prefix is allowed). They go into libcurl's cookie engine,
  // which sends each only where its domain, path and secure flag allow.
  std::vector<std::string> cookies;
  // The address the download's navigation set out for, before the servers'
  // redirects led the browser to `address`; empty when it is the same. A
  // new download starts there, to read what a redirector says on its way
  // (the mirrors, the metalink), and goes on from where that leads.
  std::string start_address;
  // The catalogue entry the user had chosen when the download started
  // (downloads::DownloadItem::VendorEntry); empty for none.
  std::string vendor_entry{};
};

struct TransferOptions {
  std::string user_agent;
  std::string ca_file;  // empty: the system's certificate authorities
  // The waits before each reconnection; the last one repeats.
  std::vector<std::chrono::milliseconds> retry_waits{std::chrono::seconds(1),  std::chrono::seconds(2),
                                                     std::chrono::seconds(4),  std::chrono::seconds(8),
                                                     std::chrono::seconds(16), std::chrono::seconds(30)};
  // A download that makes no progress for this long is paused.
  std::chrono::milliseconds give_up_after{std::chrono::minutes(10)};
  long max_redirects = 20;
  // Disk space is reserved ahead of the data this much at a time (and
  // checked against the announced size once, at the start), so that a
  // server announcing a huge file and then trickling holds no more of the
  // disk than its data and one step.
  std::uint64_t reserve_step = 256ULL << 20;
  // When and how a download is split between several connections to its
  // server (at most split.connections_per_host; 1 for one).
  SplitRules split;
  // The most connections of one download in all, over the original and its
  // mirrors together.
  int max_connections = 8;
};

}  // namespace korvela::transfer
