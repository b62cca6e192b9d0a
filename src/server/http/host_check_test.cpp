// Which Host headers name the server.
#include "server/http/host_check.h"

#include <gtest/gtest.h>

namespace brax::server {
namespace {

TEST(HostCheckTest, OnlyTheServersNamesAndLoopback) {
  // An exact name, an address of each family and a wildcard, so that each way of matching has an
  // entry; localhost and loopback are left out because they must pass without one.
  const std::vector<std::string> kNames = {"build.example.org", "10.1.2.3",
                                           "2001:db8::7", "*.farm.example"};
  struct Case {
    const char* host;
    bool accepted;
  };
  // The last row has two colons, so host_part returns it whole, as it would a bare IPv6 address;
  // it then parses as no address and equals no name.
  const Case kCases[] = {
      {"localhost", true},
      {"localhost:8443", true},
      {"LocalHost.:443", true},
      {"127.0.0.1", true},
      {"127.8.9.10:8443", true},
      {"[::1]:8443", true},
      {"::1", true},  // brax_client.exe sends a bare address
      {"[::ffff:127.0.0.1]", true},
      {"build.example.org", true},
      {"BUILD.example.org:8443", true},
      {"10.1.2.3:8443", true},
      {"[2001:db8::7]:8443", true},
      {"2001:db8:0::7", true},
      {"node4.farm.example", true},
      // Another site, a rebound name, an address the certificate lacks.
      {"attacker.example", false},
      {"build.example.org.attacker.example", false},
      {"localhost.attacker.example", false},
      {"10.1.2.4", false},
      {"[2001:db8::8]", false},
      {"farm.example", false},
      {"a.b.farm.example", false},
      // Malformed.
      {"", false},
      {":8443", false},
      {"localhost:http", false},
      {"[::1", false},
      {"[::1]x", false},
      {"build.example.org:84:43", false},
  };
  for (const Case& c : kCases) {
    // Names the row in a failure's output, since EXPECT_EQ lets the loop go on to the next one.
    SCOPED_TRACE(c.host);
    EXPECT_EQ(names_this_server(c.host, kNames), c.accepted);
  }
}

}  // namespace
}  // namespace brax::server
