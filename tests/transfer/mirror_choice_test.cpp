#include "transfer/mirror_choice.h"

#include <gtest/gtest.h>

namespace korvela::transfer {
namespace {

std::vector<std::string> Addresses(const MirrorChoice& choice) {
  std::vector<std::string> addresses;
  for (const auto& mirror : choice.Usable()) addresses.push_back(mirror.address);
  return addresses;
}

TEST(MirrorChoice, OriginalFirstThenByPriorityEachOnce) {
  const MirrorChoice choice("https://download.example/image.iso",
                            {{"https://c.example/image.iso", kNoPriority, {}},
                             {"https://b.example/image.iso", 2, "us"},
                             {"https://a.example/image.iso", 1, "de"},
                             {"https://b2.example/image.iso", 2, {}},
                             // The same places written otherwise: case, default port, a fragment.
                             {"HTTPS://A.example:443/image.iso#x", 5, {}},
                             {"https://download.example/image.iso", 1, {}},
                             // Named again with a better priority, it moves up.
                             {"https://c.example/image.iso", 1, {}}});
  EXPECT_EQ(Addresses(choice),
            (std::vector<std::string>{"https://download.example/image.iso", "https://a.example/image.iso",
                                      "https://c.example/image.iso", "https://b.example/image.iso",
                                      "https://b2.example/image.iso"}));
  EXPECT_TRUE(choice.Usable().front().original);
  EXPECT_TRUE(choice.Dropped().empty());
}

struct SchemeCase {
  const char* name;
  const char* original;
  const char* candidate;
  const char* reason;  // empty when it is used
};

class MirrorSchemes : public ::testing::TestWithParam<SchemeCase> {};

TEST_P(MirrorSchemes, OnlyWebAddressesAndPlainHttpOnlyForPlainHttp) {
  const SchemeCase& c = GetParam();
  const MirrorChoice choice(c.original, {{c.candidate, 1, {}}});
  if (std::string(c.reason).empty()) {
    EXPECT_EQ(choice.Usable().size(), 2u);
    EXPECT_TRUE(choice.Dropped().empty());
  } else {
    EXPECT_EQ(choice.Usable().size(), 1u);
    EXPECT_EQ(choice.Dropped(), (std::vector<DroppedMirror>{{c.candidate, c.reason}}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MirrorSchemes,
    ::testing::Values(
        SchemeCase{"HttpsForHttps", "https://o.example/i", "https://m.example/i", ""},
        SchemeCase{"HttpsForHttp", "http://o.example/i", "https://m.example/i", ""},
        SchemeCase{"HttpForHttp", "http://o.example/i", "http://m.example/i", ""},
        SchemeCase{"HttpForHttps", "https://o.example/i", "http://m.example/i",
                   "plain HTTP, for a download over HTTPS"},
        SchemeCase{"File", "http://o.example/i", "file:///etc/passwd", "a file: address, not a web address"},
        SchemeCase{"Ftp", "https://o.example/i", "ftp://m.example/i", "a ftp: address, not a web address"},
        SchemeCase{"NoHost", "https://o.example/i", "https:///i", "not a web address"},
        SchemeCase{"NoAddress", "https://o.example/i", "mirror.example/i", "not an address"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

constexpr const char* kLocalReason =
    "an address on this computer or the local network, for a download from the internet";

// Mirrors a hostile page or server names to reach the user's own network:
// left out for a download from the internet, in every spelling the
// resolver reads, and kept where the download is on such a network itself.
INSTANTIATE_TEST_SUITE_P(
    LocalNetwork, MirrorSchemes,
    ::testing::Values(
        SchemeCase{"Loopback", "https://o.example/i", "https://127.0.0.1/i", kLocalReason},
        SchemeCase{"LoopbackElsewhere", "https://o.example/i", "https://127.200.3.4:8443/i", kLocalReason},
        SchemeCase{"LoopbackShort", "https://o.example/i", "https://127.1/i", kLocalReason},
        SchemeCase{"LoopbackOneNumber", "https://o.example/i", "https://2130706433/i", kLocalReason},
        SchemeCase{"LoopbackHex", "https://o.example/i", "https://0x7f.0.0.1/i", kLocalReason},
        SchemeCase{"Unspecified", "https://o.example/i", "https://0.0.0.0/i", kLocalReason},
        SchemeCase{"Private10", "https://o.example/i", "https://10.1.2.3/i", kLocalReason},
        SchemeCase{"Private172", "https://o.example/i", "https://172.31.255.1/i", kLocalReason},
        SchemeCase{"Private192", "https://o.example/i", "https://192.168.0.1/i", kLocalReason},
        SchemeCase{"SharedNat", "https://o.example/i", "https://100.64.0.1/i", kLocalReason},
        SchemeCase{"LinkLocal", "https://o.example/i", "https://169.254.169.254/latest/i", kLocalReason},
        SchemeCase{"Localhost", "https://o.example/i", "https://localhost:631/i", kLocalReason},
        SchemeCase{"LocalhostUpperDot", "https://o.example/i", "https://LOCALHOST./i", kLocalReason},
        SchemeCase{"UnderLocalhost", "https://o.example/i", "https://router.localhost/i", kLocalReason},
        SchemeCase{"Ipv6Loopback", "https://o.example/i", "https://[::1]/i", kLocalReason},
        SchemeCase{"Ipv6LinkLocal", "https://o.example/i", "https://[fe80::1]/i", kLocalReason},
        SchemeCase{"Ipv6UniqueLocal", "https://o.example/i", "https://[fd12:3456::1]/i", kLocalReason},
        SchemeCase{"Ipv6MappedPrivate", "https://o.example/i", "https://[::ffff:192.168.1.1]/i", kLocalReason},
        SchemeCase{"PlainHttpLocal", "http://o.example/i", "http://192.168.1.10/i", kLocalReason},
        // Near the ranges, and public.
        SchemeCase{"Public172", "https://o.example/i", "https://172.32.0.1/i", ""},
        SchemeCase{"Public100", "https://o.example/i", "https://100.128.0.1/i", ""},
        SchemeCase{"PublicIpv6", "https://o.example/i", "https://[2001:db8::1]/i", ""},
        SchemeCase{"NameWithLocalhostInIt", "https://o.example/i", "https://localhost.example/i", ""},
        // A download from this computer or the local network keeps them.
        SchemeCase{"FromLoopback", "https://127.0.0.1:8443/i", "https://127.0.0.1:9443/i", ""},
        SchemeCase{"FromPrivate", "http://192.168.1.2/i", "http://10.0.0.5/i", ""},
        SchemeCase{"FromLocalhost", "https://localhost/i", "https://[::1]:8443/i", ""}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A mirror that an earlier run kept in its state is judged again as it
// joins: a state file written before the rule does not let one in.
TEST(MirrorChoice, ALocalMirrorAddedLaterIsLeftOutToo) {
  MirrorChoice choice("https://o.example/i.iso", {});
  choice.Add({{"https://10.0.0.7/i.iso", 1, {}}, {"https://m.example/i.iso", 2, {}}});
  EXPECT_EQ(Addresses(choice), (std::vector<std::string>{"https://o.example/i.iso", "https://m.example/i.iso"}));
  EXPECT_EQ(choice.Dropped(), (std::vector<DroppedMirror>{{"https://10.0.0.7/i.iso", kLocalReason}}));
}

TEST(MirrorChoice, ConnectionsPerHostAreCappedAcrossItsAddresses) {
  MirrorChoice choice("https://o.example/i.iso",
                      {{"https://m.example/i.iso", 1, {}},
                       {"https://m.example/other/i.iso", 2, {}},  // the same host
                       {"https://m.example:8443/i.iso", 3, {}},   // another port, another server
                       {"https://n.example/i.iso", 4, {}}},
                      2);
  const auto open = [&] {
    const auto next = choice.NextForConnection();
    if (next) choice.ConnectionOpened(*next);
    return next.value_or("");
  };
  EXPECT_EQ(open(), "https://o.example/i.iso");
  EXPECT_EQ(open(), "https://o.example/i.iso");
  EXPECT_EQ(open(), "https://m.example/i.iso");
  EXPECT_EQ(open(), "https://m.example/i.iso");
  EXPECT_EQ(open(), "https://m.example:8443/i.iso");
  EXPECT_EQ(choice.ConnectionsToHost("m.example:443"), 2);
  EXPECT_EQ(choice.MirrorsInUse(), 2);
  choice.ConnectionClosed("https://m.example/i.iso");
  EXPECT_EQ(open(), "https://m.example/i.iso");
  EXPECT_EQ(open(), "https://m.example:8443/i.iso");
  EXPECT_EQ(open(), "https://n.example/i.iso");
  EXPECT_EQ(open(), "https://n.example/i.iso");
  EXPECT_EQ(open(), "");  // every host at its cap
  EXPECT_EQ(choice.MirrorsInUse(), 3);
}

TEST(MirrorChoice, ADroppedMirrorStaysDroppedWithItsReason) {
  MirrorChoice choice("https://o.example/i.iso",
                      {{"https://m.example/i.iso", 1, {}}, {"https://n.example/i.iso", 2, {}}});
  choice.ConnectionOpened("https://m.example/i.iso");
  EXPECT_TRUE(choice.Drop("https://M.example/i.iso", "its file has another size"));
  EXPECT_FALSE(choice.Drop("https://m.example/i.iso", "again"));
  EXPECT_EQ(Addresses(choice), (std::vector<std::string>{"https://o.example/i.iso", "https://n.example/i.iso"}));
  EXPECT_EQ(choice.Dropped(), (std::vector<DroppedMirror>{{"https://m.example/i.iso", "its file has another size"}}));
  // A metalink read later names it again: it is not taken back.
  choice.Add({{"https://m.example/i.iso", 1, {}}, {"https://p.example/i.iso", 1, {}}});
  EXPECT_EQ(Addresses(choice), (std::vector<std::string>{"https://o.example/i.iso", "https://p.example/i.iso",
                                                         "https://n.example/i.iso"}));
  // Its connection still counts against the host until it is closed.
  EXPECT_EQ(choice.ConnectionsToHost("m.example:443"), 1);
  choice.ConnectionClosed("https://m.example/i.iso");
  EXPECT_EQ(choice.ConnectionsToHost("m.example:443"), 0);
  // With every mirror gone the original is what is left.
  choice.Drop("https://p.example/i.iso", "a bad piece");
  choice.Drop("https://n.example/i.iso", "a bad piece");
  EXPECT_EQ(choice.NextForConnection(), "https://o.example/i.iso");
}

}  // namespace
}  // namespace korvela::transfer
