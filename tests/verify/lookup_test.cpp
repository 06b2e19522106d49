// Finding a download's published checksum: the addresses tried and their
// order, the HTTPS-only fetch with its limits, and whole lookups against
// loopback HTTPS servers laid out like vendors' download sites.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <new>
#include <stop_token>
#include <string>
#include <vector>

#include "core/web_address.h"
#include "support/loopback_listener.h"
#include "support/loopback_server.h"
#include "verify/checksum_fetch.h"
#include "verify/checksum_lookup.h"
#include "verify/pinned_keys.h"
#include "verify/checksum_sources.h"

namespace korvela::verify {
namespace {

using test::LoopbackListener;
using test::LoopbackServer;
using Status = FetchedText::Status;

const std::string A = "a3f1c2d4e5b60718293a4b5c6d7e8f90112233445566778899aabbccddeeff00";
const std::string B = "0b1c2d3e4f5061728394a5b6c7d8e9f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string C = "ccccccccccccccccccccccccccccccccdddddddddddddddddddddddddddddddd";

ChecksumFetchOptions TestOptions() {
  ChecksumFetchOptions options;
  options.ca_file = test::TestCertificatePath("ca");
  options.user_agent = "Korvela test";
  options.connect_timeout = std::chrono::seconds(2);
  options.read_timeout = std::chrono::seconds(2);
  options.total_timeout = std::chrono::seconds(10);
  return options;
}

std::vector<std::string> Addresses(const std::vector<ChecksumSource>& sources) {
  std::vector<std::string> addresses;
  for (const auto& source : sources) addresses.push_back(source.address);
  return addresses;
}

// A port on 127.0.0.1 where nothing listens: the system handed it out a
// moment ago, and its listener is closed again before the port is used.
int ClosedPort() { return LoopbackListener().Port(); }

TEST(ChecksumSources, PageLinksFirstThenFilesBesideThenTheFolderThenLinkedChecksumFiles) {
  const std::vector<std::string> links = {
      "https://www.vendor.example/download.html",
      "https://mirror.example/pub/image.iso",  // the download itself
      "https://www.vendor.example/sums/SHA256SUMS",
      "https://www.vendor.example/sums/SHA256SUMS.gpg",  // a signature
      "https://www.vendor.example/Fedora-39-x86_64-CHECKSUM",
      "https://www.vendor.example/sums/image.iso.sha256#top",
      "https://www.vendor.example/sums/SHA256SUMS",   // again
      "http://www.vendor.example/old/sha256sum.txt",  // kept: the fetch refuses it
      "https://www.vendor.example/notes.txt",
  };
  const auto sources =
      ChecksumSourcesFor("https://mirror.example/pub/image.iso?token=1#x", links, {"image.iso", "Image.iso"});
  EXPECT_EQ(Addresses(sources), (std::vector<std::string>{
                                    "https://www.vendor.example/sums/image.iso.sha256",
                                    "https://www.vendor.example/sums/SHA256SUMS",
                                    "http://www.vendor.example/old/sha256sum.txt",
                                    "https://mirror.example/pub/image.iso.sha256",
                                    "https://mirror.example/pub/image.iso.sha256sum",
                                    "https://mirror.example/pub/image.iso.sha256.txt",
                                    "https://mirror.example/pub/image.iso.DIGESTS",
                                    "https://mirror.example/pub/image.iso.sha512",
                                    "https://mirror.example/pub/SHA256SUMS",
                                    "https://mirror.example/pub/SHA256SUM",
                                    "https://mirror.example/pub/sha256sum.txt",
                                    "https://mirror.example/pub/sha256sums.txt",
                                    "https://mirror.example/pub/SHA256SUMS.txt",
                                    "https://www.vendor.example/Fedora-39-x86_64-CHECKSUM",
                                }));
  // Only files named after the download may hold a lone hash for it.
  for (const auto& source : sources) {
    const bool named = source.address.find("image.iso.") != std::string::npos;
    EXPECT_EQ(source.names_the_download, named) << source.address;
  }
}

TEST(ChecksumSources, APageFullOfLinksCannotMakeTheLookupEndless) {
  std::vector<std::string> links;
  for (int i = 0; i < 200; ++i) {
    links.push_back("https://v.example/" + std::to_string(i) + "/SHA256SUMS");
    links.push_back("https://v.example/" + std::to_string(i) + "-CHECKSUM");
  }
  const auto sources = ChecksumSourcesFor("https://v.example/image.iso", links, {"image.iso"});
  EXPECT_EQ(sources.size(), 2 * kMaxLinkedChecksumFiles + 10);
}

TEST(ChecksumSources, AnAddressEndingInASlashHasNoFilesNamedAfterIt) {
  const auto sources = ChecksumSourcesFor("https://v.example/get/", {}, {"image.iso"});
  EXPECT_EQ(Addresses(sources).front(), "https://v.example/get/SHA256SUMS");
  EXPECT_EQ(sources.size(), 5u);
  EXPECT_EQ(core::AddressFileName("https://v.example/a%20b/my%20image.iso?x=1"), "my image.iso");
  EXPECT_EQ(core::AddressFileName("https://v.example/get/"), "");
}

class ChecksumFetchTest : public ::testing::Test {
 protected:
  ChecksumFetchTest() {
    https.Http().Get("/SHA256SUMS", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(A + "  image.iso\n", "text/plain");
    });
    https.Http().Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1024 * 1024 + 1, 'x'), "text/plain");
    });
    https.Http().Get("/just-fits", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1024 * 1024, 'x'), "text/plain");
    });
    // No length given, so only counting what arrives can stop it.
    https.Http().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
        static const std::string block(64 * 1024, 'y');
        return sink.write(block.data(), block.size());
      });
    });
    https.Http().Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(http.Origin() + "/SHA256SUMS");
    });
    https.Http().Get("/to-https",
                     [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/SHA256SUMS"); });
    http.Http().Get("/SHA256SUMS", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(A + "  image.iso\n", "text/plain");
    });
    https.Start();
    http.Start();
  }

  LoopbackServer https{LoopbackServer::Tls::On};
  LoopbackServer http;
  HttpsFetcher fetcher{TestOptions()};
};

TEST_F(ChecksumFetchTest, GetsAnHttpsBodyAndFollowsHttpsRedirects) {
  auto fetched = fetcher.Fetch(https.Origin() + "/SHA256SUMS");
  EXPECT_EQ(fetched.status, Status::Ok) << fetched.error;
  EXPECT_EQ(fetched.body, A + "  image.iso\n");
  EXPECT_EQ(https.Requests().back().Header("User-Agent"), "Korvela test");
  fetched = fetcher.Fetch(https.Origin() + "/to-https");
  EXPECT_EQ(fetched.status, Status::Ok) << fetched.error;
  EXPECT_EQ(fetched.body, A + "  image.iso\n");
}

TEST_F(ChecksumFetchTest, RefusesPlainHttpEvenAfterARedirectWithoutAsking) {
  EXPECT_EQ(fetcher.Fetch(http.Origin() + "/SHA256SUMS").status, Status::NotHttps);
  EXPECT_EQ(fetcher.Fetch("ftp://127.0.0.1/SHA256SUMS").status, Status::NotHttps);
  EXPECT_EQ(fetcher.Fetch(https.Origin() + "/to-http").status, Status::NotHttps);
  EXPECT_TRUE(http.Requests().empty()) << "the plain HTTP server was asked";
}

TEST_F(ChecksumFetchTest, AnswersOverOneMebibyteAreNotUsed) {
  auto fetched = fetcher.Fetch(https.Origin() + "/big");
  EXPECT_EQ(fetched.status, Status::TooLarge);
  EXPECT_TRUE(fetched.body.empty());
  EXPECT_EQ(fetcher.Fetch(https.Origin() + "/endless").status, Status::TooLarge);
  fetched = fetcher.Fetch(https.Origin() + "/just-fits");
  EXPECT_EQ(fetched.status, Status::Ok) << fetched.error;
  EXPECT_EQ(fetched.body.size(), 1024u * 1024u);
}

TEST_F(ChecksumFetchTest, ErrorsAndUntrustedOrSilentServersAreToldApart) {
  EXPECT_EQ(fetcher.Fetch(https.Origin() + "/missing").status, Status::HttpError);
  EXPECT_EQ(fetcher.Fetch(https.Origin() + "/missing").http_status, 404);

  LoopbackServer wrong_name(LoopbackServer::Tls::On, "otherhost");
  wrong_name.Http().Get("/SHA256SUMS", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(A + "  image.iso\n", "text/plain");
  });
  wrong_name.Start();
  EXPECT_EQ(fetcher.Fetch(wrong_name.Origin() + "/SHA256SUMS").status, Status::Unreachable);

  EXPECT_EQ(fetcher.Fetch("https://127.0.0.1:" + std::to_string(ClosedPort()) + "/x").status, Status::Unreachable);

  // A server that takes the connection and never says a word: the time-outs
  // end the fetch.
  LoopbackListener silent;
  EXPECT_EQ(fetcher.Fetch(silent.Origin("https") + "/x").status, Status::Unreachable);
}

TEST_F(ChecksumFetchTest, AStopRequestEndsTheFetch) {
  std::stop_source stop;
  stop.request_stop();
  HttpsFetcher stopped(TestOptions(), stop.get_token());
  EXPECT_EQ(stopped.Fetch(https.Origin() + "/SHA256SUMS").status, Status::Stopped);
}

// A vendor's site: files served at paths, and the download page's text and
// links (paths on the same server).
struct Layout {
  const char* label;
  std::map<std::string, std::string> files;
  std::string page_text;
  std::vector<std::string> page_links;
  // What the lookup should find for /pub/image.iso, whose SHA-256 is A.
  ChecksumOutcome outcome;
  std::string source;                // a path, or "page"
  std::vector<std::string> fetched;  // the paths fetched, in order
};
void PrintTo(const Layout& c, std::ostream* out) { *out << c.label; }

const std::string kSigned = "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\n";
const std::string kSignature = "-----BEGIN PGP SIGNATURE-----\n\niQIz=\n-----END PGP SIGNATURE-----\n";
const std::vector<std::string> kBeside = {
    "/pub/image.iso.sha256",  "/pub/image.iso.sha256sum", "/pub/image.iso.sha256.txt",
    "/pub/image.iso.DIGESTS", "/pub/image.iso.sha512",    "/pub/SHA256SUMS",
    "/pub/SHA256SUM",         "/pub/sha256sum.txt",       "/pub/sha256sums.txt",
    "/pub/SHA256SUMS.txt"};
// What is asked after the files beside and in the folder: the folder's
// index page, then the weak algorithms' files beside the image.
const std::vector<std::string> kIndexThenWeak = {"/pub/", "/pub/image.iso.sha1", "/pub/image.iso.md5"};

std::vector<std::string> BesideUpTo(const std::string& last) {
  std::vector<std::string> paths;
  for (const auto& path : kBeside) {
    paths.push_back(path);
    if (path == last) break;
  }
  return paths;
}

std::vector<std::string> Then(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

class VendorLayoutTest : public ::testing::TestWithParam<Layout> {};

TEST_P(VendorLayoutTest, FindsThePublishedChecksumWhereTheVendorPutsIt) {
  const auto& layout = GetParam();
  LoopbackServer server(LoopbackServer::Tls::On);
  for (const auto& [path, body] : layout.files) {
    server.Http().Get(
        path, [body = body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/plain"); });
  }
  server.Http().Get("/moved/SHA256SUMS",
                    [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/mirror/SHA256SUMS"); });
  server.Start();

  LookupRequest request;
  request.download_address = server.Origin() + "/pub/image.iso";
  request.names = {"image.iso"};
  request.page_address = server.Origin() + "/download.html";
  request.page_text = layout.page_text;
  for (const auto& link : layout.page_links) request.page_links.push_back(server.Origin() + link);
  request.vendor = core::ScopeOfEntryAlone(server.Origin() + "/");
  HttpsFetcher fetcher(TestOptions());
  const auto result = LookUpPublishedChecksum(request, fetcher);

  EXPECT_EQ(Judge(result, A), layout.outcome);
  if (layout.outcome != ChecksumOutcome::NotFound) {
    EXPECT_EQ(result.source, layout.source == "page" ? request.page_address : server.Origin() + layout.source);
  }
  std::vector<std::string> fetched;
  for (const auto& attempt : result.attempts) fetched.push_back(attempt.address.substr(server.Origin().size()));
  EXPECT_EQ(fetched, layout.fetched);
  if (layout.fetched.empty()) {
    EXPECT_TRUE(server.Requests().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Vendors, VendorLayoutTest,
    ::testing::Values(Layout{"page_links_image_and_sums",
                             {{"/releases/21/SHA256SUMS", B + " *other.iso\n" + A + " *image.iso\n"}},
                             "Download image.iso",
                             {"/pub/image.iso", "/releases/21/SHA256SUMS", "/releases/21/SHA256SUMS.gpg"},
                             ChecksumOutcome::Verified,
                             "/releases/21/SHA256SUMS",
                             {"/releases/21/SHA256SUMS"}},
                      Layout{"sha256_file_beside_the_image",
                             {{"/pub/image.iso.sha256", A + "\n"}},
                             "",
                             {},
                             ChecksumOutcome::Verified,
                             "/pub/image.iso.sha256",
                             {"/pub/image.iso.sha256"}},
                      Layout{"page_shows_the_value",
                             {{"/pub/SHA256SUMS", C + "  image.iso\n"}},
                             "image.iso\n3.1 GB\nSHA256: " + A + "\n",
                             {"/pub/image.iso"},
                             ChecksumOutcome::Verified,
                             "page",
                             {}},
                      Layout{"bsd_checksum_file_linked",
                             {{"/pub/Vendor-39-x86_64-CHECKSUM",
                               "# image.iso: 3 bytes\nSHA256 (image.iso) = " + A + "\n"}},
                             "",
                             {"/pub/Vendor-39-x86_64-CHECKSUM"},
                             ChecksumOutcome::Verified,
                             "/pub/Vendor-39-x86_64-CHECKSUM",
                             Then(kBeside, {"/pub/Vendor-39-x86_64-CHECKSUM"})},
                      Layout{"clear_signed_sums",
                             {{"/pub/sha256sum.txt", kSigned + B + " *other.iso\n" + A + " *image.iso\n" + kSignature}},
                             "",
                             {},
                             ChecksumOutcome::Verified,
                             "/pub/sha256sum.txt",
                             BesideUpTo("/pub/sha256sum.txt")},
                      Layout{"redirected_to_a_mirror",
                             {{"/mirror/SHA256SUMS", A + "  image.iso\n"}},
                             "",
                             {"/moved/SHA256SUMS"},
                             ChecksumOutcome::Verified,
                             "/moved/SHA256SUMS",
                             {"/moved/SHA256SUMS"}},
                      // Then the folder's index page, which this server does not serve, and last the
                      // weak algorithms' files.
                      Layout{"no_checksum_anywhere",
                             {{"/pub/notes.txt", "nothing"}},
                             "Download image.iso",
                             {"/pub/notes.txt"},
                             ChecksumOutcome::NotFound,
                             "",
                             Then(kBeside, kIndexThenWeak)},
                      Layout{"wrong_checksum",
                             {{"/pub/SHA256SUMS", B + "  other.iso\n" + C + "  image.iso\n"}},
                             "",
                             {},
                             ChecksumOutcome::Mismatch,
                             "/pub/SHA256SUMS",
                             BesideUpTo("/pub/SHA256SUMS")},
                      Layout{"sums_for_other_files_only_are_passed",
                             {{"/pub/SHA256SUMS", B + "  other.iso\n"}, {"/pub/SHA256SUMS.txt", A + "  image.iso\n"}},
                             "",
                             {},
                             ChecksumOutcome::Verified,
                             "/pub/SHA256SUMS.txt",
                             kBeside},
                      Layout{"sums_over_one_mebibyte_are_not_used",
                             {{"/pub/SHA256SUMS", A + "  image.iso\n" + std::string(1024 * 1024, '#')}},
                             "",
                             {},
                             ChecksumOutcome::NotFound,
                             "",
                             Then(kBeside, kIndexThenWeak)}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(ChecksumLookup, AChecksumServedOverPlainHttpIsNotUsed) {
  LoopbackServer https(LoopbackServer::Tls::On);
  LoopbackServer http;
  http.Http().Get("/pub/SHA256SUMS", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(A + "  image.iso\n", "text/plain");
  });
  https.Http().Get("/pub/SHA256SUMS", [&http](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(http.Origin() + "/pub/SHA256SUMS");
  });
  https.Start();
  http.Start();

  HttpsFetcher fetcher(TestOptions());
  for (const std::string& download : {http.Origin() + "/pub/image.iso", https.Origin() + "/pub/image.iso"}) {
    LookupRequest request{download, {"image.iso"}, https.Origin() + "/", "", {http.Origin() + "/pub/SHA256SUMS"},
                          {},       nullptr};
    const auto result = LookUpPublishedChecksum(request, fetcher);
    EXPECT_FALSE(result.found) << download << " found it at " << result.source;
  }
  EXPECT_TRUE(http.Requests().empty()) << "the plain HTTP server was asked for " << http.Requests()[0].path;
}

TEST(ChecksumLookup, AHostThatCannotBeReachedIsAskedOnlyOnce) {
  LoopbackServer vendor(LoopbackServer::Tls::On);
  vendor.Http().Get("/Vendor-CHECKSUM", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("SHA256 (image.iso) = " + A + "\n", "text/plain");
  });
  vendor.Start();
  const std::string dead = "https://127.0.0.1:" + std::to_string(ClosedPort());
  LookupRequest request{dead + "/pub/image.iso",
                        {"image.iso"},
                        vendor.Origin() + "/",
                        "",
                        {vendor.Origin() + "/Vendor-CHECKSUM"},
                        {},
                        nullptr};
  HttpsFetcher fetcher(TestOptions());
  const auto result = LookUpPublishedChecksum(request, fetcher);
  ASSERT_EQ(result.attempts.size(), 2u);
  EXPECT_EQ(result.attempts[0].address, dead + "/pub/image.iso.sha256");
  EXPECT_EQ(result.attempts[0].status, Status::Unreachable);
  EXPECT_EQ(Judge(result, A), ChecksumOutcome::Verified);
  EXPECT_EQ(result.source, vendor.Origin() + "/Vendor-CHECKSUM");
}

// A fetcher that answers its first two addresses with a checksum list
// that does not name the file, then runs out of memory.
class FailingFetcher final : public TextFetcher {
 public:
  FetchedText Fetch(const std::string& address) override {
    if (++calls > 2) throw std::bad_alloc();
    FetchedText text;
    text.status = Status::Ok;
    text.body = A + "  other.iso\n" + B + "  more.iso\n";
    text.final_address = address;
    return text;
  }
  int calls = 0;
};

TEST(ChecksumLookup, ALookupThatFailsOnTheWayHasFoundNothingAndSaysWhy) {
  FailingFetcher fetcher;
  LookupRequest request{"https://v.example/pub/image.iso", {"image.iso"}, "", "", {}, {}, nullptr};
  LookupResult result;
  ASSERT_NO_THROW(result = LookUpPublishedChecksum(request, fetcher));
  EXPECT_FALSE(result.found);
  EXPECT_EQ(Judge(result, A), ChecksumOutcome::NotFound);
  ASSERT_FALSE(result.attempts.empty());
  EXPECT_NE(result.attempts.back().note.find("the lookup failed"), std::string::npos) << result.attempts.back().note;
}

TEST(ChecksumLookup, AHostileFolderIndexFindsNothingInBoundedMemory) {
  // The folder's index is fetched from the download's own host, so any host
  // a page links can serve this one: "href=" up to the 1 MiB cap.
  std::string index;
  while (index.size() + 5 <= 1024 * 1024) index += "href=";
  LoopbackServer server(LoopbackServer::Tls::On);
  server.Http().Get("/pub/",
                    [&index](const httplib::Request&, httplib::Response& res) { res.set_content(index, "text/html"); });
  server.Start();
  HttpsFetcher fetcher(TestOptions());
  LookupRequest request{server.Origin() + "/pub/image.iso", {"image.iso"}, "", "", {}, {}, nullptr};
  const auto result = LookUpPublishedChecksum(request, fetcher);
  EXPECT_FALSE(result.found);
  const auto index_attempt = std::find_if(result.attempts.begin(), result.attempts.end(), [&](const auto& attempt) {
    return attempt.address == server.Origin() + "/pub/";
  });
  ASSERT_NE(index_attempt, result.attempts.end());
  EXPECT_EQ(index_attempt->status, Status::Ok) << "the index was read whole";
  EXPECT_EQ(index_attempt->note, "the index lists no checksum file");
}

// A fetcher with nothing but a detached signature over the image: every
// other address is a 404, so the checksum search tries all it may.
class OnlyImageSignatureFetcher final : public TextFetcher {
 public:
  FetchedText Fetch(const std::string& address) override {
    FetchedText text;
    text.final_address = address;
    if (address.ends_with("/image.iso.sig")) {
      text.status = Status::Ok;
      text.body = "a signature";
    } else {
      text.status = Status::HttpError;
      text.http_status = 404;
    }
    return text;
  }
};

TEST(ChecksumLookup, PartOfTheCapIsKeptForTheSignatures) {
  // A page that links many checksum files, and a download redirected to a
  // mirror: more places to look than the cap allows.
  LookupRequest request{
      "https://mirror.example/pub/image.iso", {"image.iso"}, "https://v.example/download.html", "", {},
      "https://v.example/get/image.iso"};
  for (int i = 0; i < 8; ++i) {
    request.page_links.push_back("https://v.example/sums/" + std::to_string(i) + "/SHA256SUMS");
    request.page_links.push_back("https://v.example/sums/" + std::to_string(i) + "/Image-CHECKSUM");
  }
  KeyRing no_keys;
  request.keys = &no_keys;
  OnlyImageSignatureFetcher fetcher;
  const auto result = LookUpPublishedChecksum(request, fetcher);
  EXPECT_FALSE(result.found);
  EXPECT_LE(result.attempts.size(), kMaxLookupFetches);
  EXPECT_EQ(result.image_signature_address, "https://mirror.example/pub/image.iso.sig")
      << "the checksum search left no fetch for the signature (" << result.attempts.size() << " fetches)";
}

TEST(ChecksumLookup, MatchesTheNameTheServerGaveNotTheNameItWasSavedUnder) {
  LoopbackServer server(LoopbackServer::Tls::On);
  server.Http().Get("/pub/SHA256SUMS", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(B + "  image (1).iso\n" + A + "  image.iso\n", "text/plain");
  });
  server.Start();
  HttpsFetcher fetcher(TestOptions());
  LookupRequest request{server.Origin() + "/pub/image.iso", {"image.iso"}, "", "", {}, {}, nullptr};
  EXPECT_EQ(Judge(LookUpPublishedChecksum(request, fetcher), A), ChecksumOutcome::Verified);

  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(LookUpPublishedChecksum(request, fetcher, stop.get_token()).attempts.empty())
      << "a stopped lookup fetches nothing";
}

}  // namespace
}  // namespace korvela::verify

namespace korvela::verify {
namespace {

TEST(ChecksumIndex, TakesTheChecksumFilesOfThisFolderOnly) {
  const std::string index =
      "<html><body><pre><a href=\"../\">../</a>\n"
      "<a href=\"Fedora-Workstation-42-1.1-x86_64-CHECKSUM\">CHECKSUM</a>\n"
      "<a href='image.iso'>image.iso</a> <a href=\"image.iso.md5\">md5</a> <a href=image.iso.sha1>sha1</a>\n"
      "<a href=\"SHA512SUMS\">SHA512SUMS</a> <a href=\"SHA512SUMS.sign\">sig</a>\n"
      "<a href=\"https://elsewhere.example/pub/SHA256SUMS\">elsewhere</a>\n"
      "<a href=\"sub/SHA256SUMS\">deeper</a> <a href=\"?C=N;O=D\">sort</a> <a href=\"notes.md5\">other md5</a>\n"
      "</pre></body></html>";
  const auto sources = ChecksumFilesInIndex(index, "https://mirror.example/pub/", {"image.iso"});
  EXPECT_EQ(Addresses(sources), (std::vector<std::string>{
                                    "https://mirror.example/pub/SHA512SUMS",
                                    "https://mirror.example/pub/Fedora-Workstation-42-1.1-x86_64-CHECKSUM",
                                    "https://mirror.example/pub/image.iso.sha1",
                                    "https://mirror.example/pub/image.iso.md5",
                                }));
  EXPECT_FALSE(sources[0].names_the_download);
  EXPECT_TRUE(sources[2].names_the_download);
  EXPECT_EQ(FolderOf("https://mirror.example/pub/image.iso?x=1#y"), "https://mirror.example/pub/");
  EXPECT_EQ(ChecksumSignatureAddresses("https://v.example/SHA256SUMS").size(), 4u);
  EXPECT_EQ(ImageSignatureAddresses("https://v.example/a.iso?t=1"),
            (std::vector<std::string>{"https://v.example/a.iso.sig", "https://v.example/a.iso.asc"}));
}

}  // namespace
}  // namespace korvela::verify
