#include "support/fault_server.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/random_bytes.h"
#include "support/temp_dir.h"
#include "transfer/link_header.h"
#include "transfer/metalink.h"
#include "transfer/piece_hashes.h"

namespace korvela::test {
namespace {

// What curl got from one request, without the program in between.
struct Got {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  const std::string line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<std::multimap<std::string, std::string>*>(user)->emplace(name, value);
  }
  return size * count;
}

// `range` as curl takes it ("1000-", "0-99"). A second under
// `lowest_speed` bytes a second (curl's average over its last seconds)
// ends the request as a stall.
Got Fetch(const std::string& address, const std::string& range = "", long lowest_speed = 1) {
  Got got;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, TestCertificatePath("ca").c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &got.headers);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, lowest_speed);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (!range.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
  got.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &got.status);
  curl_easy_cleanup(curl);
  return got;
}

void WaitForActive(const FaultServer& server, int count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.Active() < count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(server.Active(), count);
}

// Until the server has closed every connection it was answering.
void WaitForIdle(const FaultServer& server) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.Active() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(server.Active(), 0);
}

const std::string kContent = RandomBytes(300 * 1000, 30);

TEST(FaultServer, WithoutFaultsServesRangesAsADownloadServerDoes) {
  FaultServer server("image.iso", kContent);
  Got whole = Fetch(server.FileAddress());
  EXPECT_EQ(whole.code, CURLE_OK);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, kContent);
  EXPECT_EQ(whole.Header("accept-ranges"), "bytes");
  EXPECT_EQ(whole.Header("etag"), FaultServer::Etag());
  const Got part = Fetch(server.FileAddress(), "1000-1999");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.Header("content-range"), "bytes 1000-1999/300000");
  EXPECT_EQ(part.body, kContent.substr(1000, 1000));
  const Got tail = Fetch(server.FileAddress(), "299990-");
  EXPECT_EQ(tail.body, kContent.substr(299990));
  EXPECT_EQ(Fetch(server.FileAddress(), "300000-").status, 416);
  EXPECT_EQ(Fetch(server.Origin() + "/other.iso").status, 404);
}

TEST(FaultServer, RateLimitIsPerConnection) {
  FaultPlan plan;
  plan.bytes_per_second = 500 * 1000;  // 0.6 s for the file
  FaultServer server("image.iso", kContent, plan);
  Got first;
  std::thread other([&] { first = Fetch(server.FileAddress()); });
  WaitForActive(server, 1);
  const auto started = std::chrono::steady_clock::now();
  const Got second = Fetch(server.FileAddress(), "0-");
  const auto took = std::chrono::steady_clock::now() - started;
  other.join();
  EXPECT_EQ(first.body, kContent);
  EXPECT_EQ(second.body, kContent);
  // Both at once, and the second held to the limit on its own.
  EXPECT_EQ(server.MostConcurrent(), 2);
  EXPECT_GE(took, std::chrono::milliseconds(540));
}

class BusyServer : public ::testing::TestWithParam<int> {};

TEST_P(BusyServer, RefusesASecondConnectionWhileTheFirstIsServed) {
  FaultPlan plan;
  plan.bytes_per_second = 500 * 1000;
  plan.busy_status = GetParam();
  FaultServer server("image.iso", kContent, plan);
  Got first;
  std::thread other([&] { first = Fetch(server.FileAddress()); });
  WaitForActive(server, 1);
  const Got second = Fetch(server.FileAddress(), "150000-");
  other.join();
  EXPECT_EQ(second.status, GetParam());
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, kContent);
  // Alone again, it serves ranges.
  WaitForIdle(server);
  EXPECT_EQ(Fetch(server.FileAddress(), "150000-").status, 206);
}

INSTANTIATE_TEST_SUITE_P(Statuses, BusyServer, ::testing::Values(429, 503));

TEST(FaultServer, IgnoresRangeAfterTheFirstRequest) {
  FaultPlan plan;
  plan.ignore_range_after_first = true;
  FaultServer server("image.iso", kContent, plan);
  EXPECT_EQ(Fetch(server.FileAddress(), "0-").status, 206);
  const Got second = Fetch(server.FileAddress(), "100000-");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.Header("content-range"), "");
  EXPECT_EQ(second.body, kContent);
}

TEST(FaultServer, NamesAnotherEtagForALaterRange) {
  FaultPlan plan;
  plan.later_etag = "\"v2\"";
  FaultServer server("image.iso", kContent, plan);
  EXPECT_EQ(Fetch(server.FileAddress(), "0-").Header("etag"), "\"v1\"");
  const Got later = Fetch(server.FileAddress(), "100000-");
  EXPECT_EQ(later.status, 206);
  EXPECT_EQ(later.Header("etag"), "\"v2\"");
}

TEST(FaultServer, SendsAShortBody) {
  FaultPlan plan;
  plan.short_by = 777;
  FaultServer server("image.iso", kContent, plan);
  const Got got = Fetch(server.FileAddress(), "1000-");
  EXPECT_EQ(got.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(got.Header("content-length"), "299000");
  EXPECT_EQ(got.body, kContent.substr(1000, 299000 - 777));
}

TEST(FaultServer, StallsAfterItsBytesOnEveryConnection) {
  FaultPlan plan;
  plan.stall_after = 50000;
  FaultServer server("image.iso", kContent, plan);
  const Got first = Fetch(server.FileAddress(), "", 100 * 1000);
  EXPECT_EQ(first.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(first.body, kContent.substr(0, 50000));
  // The server's bytes are spent: the next connection gets its headers
  // and nothing more.
  const Got second = Fetch(server.FileAddress(), "200000-", 100 * 1000);
  EXPECT_EQ(second.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(second.status, 206);
  EXPECT_TRUE(second.body.empty());
}

TEST(FaultServer, FlipsOneByteWhereverItIsSent) {
  FaultPlan plan;
  plan.flip_at = 123456;
  FaultServer server("image.iso", kContent, plan);
  std::string expected = kContent;
  expected[123456] ^= static_cast<char>(0xff);
  EXPECT_EQ(Fetch(server.FileAddress()).body, expected);
  EXPECT_EQ(Fetch(server.FileAddress(), "123456-123456").body, expected.substr(123456, 1));
  EXPECT_EQ(Fetch(server.FileAddress(), "200000-").body, kContent.substr(200000));
}

// Three mirrors on their own ports: the first names the others in Link
// headers and in a metalink beside the file, which the program's readers
// take as they are; the piece check finds the one piece a mirror damaged.
TEST(FaultServer, MirrorsNamedInLinksAndAMetalinkBesideTheFile) {
  FaultPlan flipped;
  flipped.flip_at = 150000;
  FaultServer damaged("image.iso", kContent, flipped);
  FaultServer sound("image.iso", kContent);
  FaultPlan first_plan;
  first_plan.links = {
      "<" + sound.FileAddress() + ">; rel=duplicate; pri=1, <" + damaged.FileAddress() + ">; rel=duplicate; pri=2",
      "</image.iso.meta4>; rel=describedby; type=\"application/metalink4+xml\""};
  first_plan.metalink =
      MetalinkFor("image.iso", kContent, 64 * 1024, {{sound.FileAddress(), 1}, {damaged.FileAddress(), 2}});
  FaultServer first("image.iso", kContent, first_plan);
  EXPECT_NE(first.Port(), sound.Port());
  EXPECT_NE(sound.Port(), damaged.Port());

  const Got head = Fetch(first.FileAddress(), "0-0");
  std::vector<std::string> link_values;
  for (auto [at, end] = head.headers.equal_range("link"); at != end; ++at) link_values.push_back(at->second);
  ASSERT_EQ(link_values.size(), 2u);
  const transfer::FileLinks links = transfer::ReadLinkHeaders(link_values, first.FileAddress());
  ASSERT_EQ(links.duplicates.size(), 2u);
  EXPECT_EQ(links.duplicates[0].address, sound.FileAddress());
  EXPECT_EQ(links.metalinks, std::vector<std::string>{first.MetalinkAddress()});

  const Got document = Fetch(links.metalinks[0]);
  ASSERT_EQ(document.status, 200);
  const auto reading = transfer::ReadMetalink(document.body, first.MetalinkAddress(), "image.iso");
  ASSERT_TRUE(reading.ok) << reading.error;
  ASSERT_EQ(reading.file.urls.size(), 2u);
  ASSERT_TRUE(reading.file.pieces.has_value());
  const transfer::PieceHashes pieces(reading.file.size, reading.file.pieces->length, reading.file.pieces->algorithm,
                                     reading.file.pieces->hashes);
  ASSERT_TRUE(pieces.Usable());

  TempDir dir;
  const auto path = dir.path() / "image.iso.part";
  std::ofstream(path, std::ios::binary) << Fetch(reading.file.urls[1].address).body;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<std::size_t> bad;
  for (std::size_t index = 0; index < pieces.Count(); ++index) {
    if (pieces.CheckPiece(fd, index).verdict == transfer::PieceHashes::Verdict::Bad) bad.push_back(index);
  }
  close(fd);
  EXPECT_EQ(bad, std::vector<std::size_t>{150000 / (64 * 1024)});
}

}  // namespace
}  // namespace korvela::test
