// The value of --listen: where the port listens, or why the value is bad usage.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "base/listen_address.h"

namespace k2term {
namespace {

TEST(ListenAddress, Table) {
  const struct {
    const char* value;  // nullptr: --listen without a value
    bool ok;
    int family;
    const char* host;
    int port;
    bool loopback;
  } cases[] = {
      {nullptr, true, AF_INET, "127.0.0.1", 4532, true},
      {"4533", true, AF_INET, "127.0.0.1", 4533, true},
      {"1", true, AF_INET, "127.0.0.1", 1, true},
      {"65535", true, AF_INET, "127.0.0.1", 65535, true},
      {"127.0.0.1:4532", true, AF_INET, "127.0.0.1", 4532, true},
      {"127.1.2.3:80", true, AF_INET, "127.1.2.3", 80, true},
      {"0.0.0.0:4532", true, AF_INET, "0.0.0.0", 4532, false},
      {"192.168.1.20:4532", true, AF_INET, "192.168.1.20", 4532, false},
      {"[::1]:4532", true, AF_INET6, "::1", 4532, true},
      {"[::]:4532", true, AF_INET6, "::", 4532, false},
      {"[fe80::1]:7000", true, AF_INET6, "fe80::1", 7000, false},
      {"", false, 0, "", 0, false},
      {"0", false, 0, "", 0, false},
      {"65536", false, 0, "", 0, false},
      {"99999999999", false, 0, "", 0, false},
      {"-1", false, 0, "", 0, false},
      {"+4532", false, 0, "", 0, false},
      {"45 32", false, 0, "", 0, false},
      {"port", false, 0, "", 0, false},
      {"127.0.0.1:", false, 0, "", 0, false},
      {":4532", false, 0, "", 0, false},
      {"127.0.0.1", false, 0, "", 0, false},
      {"localhost:4532", false, 0, "", 0, false},
      {"256.0.0.1:4532", false, 0, "", 0, false},
      {"::1:4532", false, 0, "", 0, false},
      {"[::1]", false, 0, "", 0, false},
      {"[::1]4532", false, 0, "", 0, false},
      {"[::1:4532", false, 0, "", 0, false},
      {"[127.0.0.1]:4532", false, 0, "", 0, false},
      {"[]:4532", false, 0, "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(no value)");
    const listen_address_or_error got = parse_listen_address(c.value);
    // An assertion rather than an expectation: the lines below read through got.address, so a row
    // with the wrong verdict has to end the test before they run.
    ASSERT_EQ(got.address.has_value(), c.ok) << got.error;
    if (!c.ok) {
      // Only the prefix is fixed, so the rest of the message can be reworded freely.
      EXPECT_TRUE(got.error.starts_with("--listen: ")) << got.error;
      continue;
    }
    EXPECT_TRUE(got.error.empty());
    EXPECT_EQ(got.address->family, c.family);
    EXPECT_EQ(got.address->host, c.host);
    EXPECT_EQ(got.address->port, c.port);
    EXPECT_EQ(got.address->loopback, c.loopback);
  }
}

}  // namespace
}  // namespace k2term
