// Our own transfers against servers that drop, ignore ranges, change the
// file under them or lie about the range they send: the finished file is
// always byte for byte the server's.

#include <gtest/gtest.h>

#include "support/random_bytes.h"
#include "transfer_test_server.h"
#include "transfer_test_support.h"

namespace korvela::transfer {
namespace {

using namespace std::chrono_literals;
using downloads::DownloadState;
namespace fs = std::filesystem;

class TransferResumeTest : public TransferFixture {
 protected:
  std::string image = test::RandomBytes(2 * 1024 * 1024 + 123, 7);
  std::size_t cut = image.size() * 6 / 10;
};

TEST_F(TransferResumeTest, ADropAtSixtyPercentIsResumedWithOneRangedRequest) {
  ScriptedServer server([&](const test::SeenRequest& request, int index) {
    Reply reply = RangeReply(request, image, "\"v1\"");
    if (index == 0) reply.cut_after = cut;
    return reply;
  });
  auto manager = Manager();
  auto item = manager->Start(Request(server.Origin() + "/pub/image.iso"), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed)) << item->FailureReason() << " / " << item->Note();

  EXPECT_EQ(item->TargetPath(), downloads / "image.iso");
  EXPECT_TRUE(test::ReadFile(downloads / "image.iso") == image) << "the file is byte for byte the server's";
  EXPECT_EQ(item->ReceivedBytes(), image.size());
  EXPECT_EQ(item->TotalBytes(), image.size());
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Range"), "");
  EXPECT_EQ(requests[0].Header("Referer"), "http://vendor.example/") << "the page's origin: another host";
  EXPECT_EQ(requests[0].Header("User-Agent"), "KorvelaTest/1.0");
  EXPECT_EQ(requests[1].Header("Range"), "bytes=" + std::to_string(cut) + "-") << "continues where the data ended";
  EXPECT_EQ(requests[1].Header("If-Range"), "\"v1\"");
  EXPECT_EQ(notes, std::vector<std::string>{"Reconnecting (try 1)..."});
  EXPECT_TRUE(InFlightNames().empty()) << "neither the part nor its state is left";
}

// How a server answers after the first answer was cut off; what the
// download must then hold, and what it asked for on the way.
struct ServerCase {
  const char* name;
  // The answer to request number `index`.
  std::function<Reply(const test::SeenRequest& request, int index, const std::string& image, const std::string& changed,
                      std::size_t cut)>
      reply;
  bool expect_changed_file;  // the file changed on the server while we fetched it
  // The Range header of each request; "CUT" stands for the offset of the cut.
  std::vector<std::string> ranges;
  // How often the data (re)started from byte 0, counting the first start.
  std::uint64_t starts;
};

const ServerCase kServerCases[] = {
    {"IgnoresRange",
     [](const test::SeenRequest&, int index, const std::string& image, const std::string&, std::size_t cut) {
       Reply reply;
       reply.headers = {{"ETag", "\"v1\""}};
       reply.body = image;
       if (index == 0) reply.cut_after = cut;
       return reply;
     },
     false,
     {"", "bytes=CUT-"},
     2},
    {"ChangesItsETag",
     [](const test::SeenRequest& request, int index, const std::string& image, const std::string& changed,
        std::size_t cut) {
       if (index == 0) {
         Reply reply = RangeReply(request, image, "\"v1\"");
         reply.cut_after = cut;
         return reply;
       }
       return RangeReply(request, changed, "\"v2\"");
     },
     true,
     {"", "bytes=CUT-"},
     2},
    {"SendsAWrongContentRange",
     [](const test::SeenRequest& request, int index, const std::string& image, const std::string&, std::size_t cut) {
       Reply reply = RangeReply(request, image, "\"v1\"");
       if (index == 0) reply.cut_after = cut;
       if (index == 1) {
         // Claims the rest but starts 1000 bytes early: appending it would
         // repeat 1000 bytes in the middle of the file.
         const std::size_t first = cut - 1000;
         reply.status = 206;
         reply.headers = {{"ETag", "\"v1\""},
                          {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(image.size() - 1) +
                                                "/" + std::to_string(image.size())}};
         reply.body = image.substr(first);
       }
       return reply;
     },
     false,
     {"", "bytes=CUT-", ""},
     2},
    {"FailsOnceWithAServerError",
     [](const test::SeenRequest& request, int index, const std::string& image, const std::string&, std::size_t cut) {
       Reply reply = RangeReply(request, image, "\"v1\"");
       if (index == 0) reply.cut_after = cut;
       if (index == 1) reply = StatusReply(503);
       return reply;
     },
     false,
     {"", "bytes=CUT-", "bytes=CUT-"},
     1},
    {"Stalls",
     [](const test::SeenRequest& request, int index, const std::string& image, const std::string&, std::size_t cut) {
       Reply reply = RangeReply(request, image, "\"v1\"");
       if (index == 0) reply.stall_after = cut;
       return reply;
     },
     false,
     {"", "bytes=CUT-"},
     1},
    {"SendsMoreThanItsContentLength",
     [](const test::SeenRequest&, int, const std::string& image, const std::string&, std::size_t) {
       Reply reply;
       reply.headers = {{"ETag", "\"v1\""}, {"Content-Length", std::to_string(image.size())}};
       reply.body = image + std::string(5000, 'x');
       reply.announce_length = false;
       return reply;
     },
     false,
     {""},
     1},
};

class TransferServerCaseTest : public TransferResumeTest, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(TransferServerCaseTest, TheFinishedFileIsTheServers) {
  const auto& server_case = GetParam();
  const std::string changed = test::RandomBytes(image.size() - 5000, 8);
  ScriptedServer server([&](const test::SeenRequest& request, int index) {
    return server_case.reply(request, index, image, changed, cut);
  });
  auto manager = Manager();
  auto item = manager->Start(Request(server.Origin() + "/pub/image.iso"), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed)) << item->FailureReason() << " / " << item->Note();

  const std::string& expected = server_case.expect_changed_file ? changed : image;
  const std::string got = test::ReadFile(item->TargetPath());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "never spliced at a wrong offset";
  EXPECT_EQ(item->ReceivedBytes(), expected.size());
  EXPECT_EQ(item->DataGeneration(), server_case.starts);
  std::vector<std::string> ranges;
  for (const auto& request : server.Requests()) {
    std::string range = request.Header("Range");
    if (const auto at = range.find(std::to_string(cut)); at != std::string::npos) {
      range.replace(at, std::to_string(cut).size(), "CUT");
    }
    ranges.push_back(range);
  }
  EXPECT_EQ(ranges, server_case.ranges);
  EXPECT_TRUE(InFlightNames().empty());
}

INSTANTIATE_TEST_SUITE_P(TransferServers, TransferServerCaseTest, ::testing::ValuesIn(kServerCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A retry answered with a 206 whose range and size fit, from a server that
// ignores If-Range: only its validators tell whether it is the rest of the
// same file.
struct ValidatorCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> first;   // the validators of the first answer
  std::vector<std::pair<std::string, std::string>> ranged;  // those of the 206 to the retry
  bool same_file;                                           // the 206 is the rest of the first file
};

const std::string kMonday = "Mon, 01 Dec 2025 10:00:00 GMT";
const std::string kTuesday = "Tue, 02 Dec 2025 10:00:00 GMT";

const ValidatorCase kValidatorCases[] = {
    {"TheSameETag", {{"ETag", "\"v1\""}}, {{"ETag", "\"v1\""}}, true},
    {"TheSameDate", {{"Last-Modified", kMonday}}, {{"Last-Modified", kMonday}}, true},
    {"AnotherETag", {{"ETag", "\"v1\""}}, {{"ETag", "\"v2\""}}, false},
    {"TheSameETagButAnotherDate",
     {{"ETag", "\"v1\""}, {"Last-Modified", kMonday}},
     {{"ETag", "\"v1\""}, {"Last-Modified", kTuesday}},
     false},
    {"AnotherDate", {{"Last-Modified", kMonday}}, {{"Last-Modified", kTuesday}}, false},
    {"NoValidatorAtAll", {{"ETag", "\"v1\""}}, {}, false},
};

class TransferValidatorTest : public TransferResumeTest, public ::testing::WithParamInterface<ValidatorCase> {};

TEST_P(TransferValidatorTest, ARangedAnswerIsAppendedOnlyWhenItsValidatorsMatch) {
  const auto& validator_case = GetParam();
  // Another file of the same size: the Content-Range alone cannot tell.
  const std::string other = test::RandomBytes(image.size(), 11);
  ScriptedServer server([&](const test::SeenRequest& request, int index) {
    const bool first = index == 0;
    const std::string& file = first || validator_case.same_file ? image : other;
    Reply reply;
    reply.headers = first ? validator_case.first : validator_case.ranged;
    const std::string range = request.Header("Range");
    if (range.rfind("bytes=", 0) == 0) {
      const std::size_t from = std::stoull(range.substr(6));
      reply.status = 206;
      reply.headers.emplace_back(
          "Content-Range",
          "bytes " + std::to_string(from) + "-" + std::to_string(file.size() - 1) + "/" + std::to_string(file.size()));
      reply.body = file.substr(from);
    } else {
      reply.body = file;
    }
    if (first) reply.cut_after = cut;
    return reply;
  });
  auto manager = Manager();
  auto item = manager->Start(Request(server.Origin() + "/pub/image.iso"), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed)) << item->FailureReason() << " / " << item->Note();
  const std::string got = test::ReadFile(item->TargetPath());
  EXPECT_TRUE(got == (validator_case.same_file ? image : other)) << "never another file's tail after this one's head";
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), validator_case.same_file ? 2u : 3u);
  EXPECT_EQ(requests[1].Header("Range"), "bytes=" + std::to_string(cut) + "-");
  if (!validator_case.same_file) {
    EXPECT_EQ(requests[2].Header("Range"), "") << "started over from byte 0";
    EXPECT_EQ(item->DataGeneration(), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(TransferValidators, TransferValidatorTest, ::testing::ValuesIn(kValidatorCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TransferResumeTest, ARetrySentOnToAnotherMirrorDoesNotSpliceItsFileIn) {
  // The redirector sends the first request to a mirror with the file and
  // the retry to one that has another file of that name and size under
  // another ETag, and that ignores If-Range.
  const std::string other = test::RandomBytes(image.size(), 13);
  ScriptedServer server([&](const test::SeenRequest& request, int index) {
    if (request.path == "/get/image.iso") {
      return StatusReply(302, {{"Location", index == 0 ? "/mirror-a/image.iso" : "/mirror-b/image.iso"}});
    }
    const bool a = request.path == "/mirror-a/image.iso";
    const std::string& file = a ? image : other;
    Reply reply = RangeReply(
        test::SeenRequest{request.method, request.path, request.version, {{"Range", request.Header("Range")}}}, file,
        a ? "\"a1\"" : "\"b7\"");
    if (a) reply.cut_after = cut;
    return reply;
  });
  auto manager = Manager();
  auto item = manager->Start(Request(server.Origin() + "/get/image.iso"), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed)) << item->FailureReason() << " / " << item->Note();
  EXPECT_TRUE(test::ReadFile(item->TargetPath()) == other) << "the whole of the second mirror's file";
  EXPECT_EQ(item->ResponseUri(), server.Origin() + "/mirror-b/image.iso");
  EXPECT_EQ(item->DataGeneration(), 2u);
}

}  // namespace
}  // namespace korvela::transfer
