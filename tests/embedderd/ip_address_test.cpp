/*
 * Checks how IP and socket addresses turn into text: parsing then printing lowercases IPv6, drops
 * leading zeros, compresses one zero run and writes IPv4-mapped addresses in dotted form, while
 * parsing refuses anything but a bare address literal.
 */
#include "embedderd/http/ip_address.h"

#include <gtest/gtest.h>

namespace tavo_embedderd::http {
namespace {

TEST(IpAddress, TextFormsFollowDottedDecimalAndRfc5952) {
  struct Case {
    const char* input;
    const char* text;
  };
  // Worked case: "2001:0db8:0000:0000:0001:0000:0000:0001" has two runs of two zero groups, so the
  // first is compressed, giving "2001:db8::1:0:0:1".
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"::", "::"},
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},  // first of equal runs
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},                    // longest run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},                // single zero group stays
      {"fe80::0001:0abc", "fe80::1:abc"},
      {"::ffff:10.1.2.3", "::ffff:10.1.2.3"},
      {"::ffff:a01:203", "::ffff:10.1.2.3"},
      {"::1.2.3.4", "::102:304"},  // IPv4-compatible is not mixed notation
      {"1::", "1::"},
  };
  for (const auto& c : cases) {
    auto ip = IpAddress::parse(c.input);
    // ASSERT ends the test at the first input that fails to parse, since the next line
    // dereferences ip.
    ASSERT_TRUE(ip) << c.input;
    EXPECT_EQ(ip->text(), c.text) << c.input;
  }
}

TEST(IpAddress, ParseRefusesBracketsPortsZonesAndNames) {
  for (const char* bad : {"", "[::1]", "127.0.0.1:80", "fe80::1%eth0", "localhost", "1.2.3", "::1 ", "1.2.3.256"}) {
    EXPECT_FALSE(IpAddress::parse(bad)) << bad;
  }
}

TEST(SocketAddress, TextBracketsIpv6Only) {
  EXPECT_EQ((SocketAddress{IpAddress::v4(127, 0, 0, 1), 8092}.text()), "127.0.0.1:8092");
  // Port 0 is printed as it stands, not left out.
  EXPECT_EQ((SocketAddress{*IpAddress::parse("::"), 8092}.text()), "[::]:8092");
  EXPECT_EQ((SocketAddress{*IpAddress::parse("::1"), 0}.text()), "[::1]:0");
}

}  // namespace
}  // namespace tavo_embedderd::http
