#include "vorn-core/tenant.hpp"

#include <gtest/gtest.h>

namespace vorn::core {
namespace {

TEST(NormalizeHost, TrimsLowersAndDropsDefaultPortsAndAFinalDot) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  Relay.Example.COM:443 ", "relay.example.com"},
      {"relay.example.com:80", "relay.example.com"},
      {"relay.example.com.", "relay.example.com"},
      {"relay.example.com.:443", "relay.example.com"},
      {"relay.example.com..", "relay.example.com."},
      {"Relay.Example.com:8443", "relay.example.com:8443"},
      {"host:44380", "host:44380"},  // only the whole suffix counts
      {":443", ""},
      {"", ""},
      {"\xC3\x84.example", "\xC3\x84.example"},  // only ASCII letters change
      {"\xE2\x80\x83host\xC2\xA0", "host"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_host(c.in), c.out) << c.in;
}

TEST(RelayUrlAuthority, FollowsTheWhatwgHost) {
  const struct {
    const char* url;
    const char* authority;
  } cases[] = {
      {"wss://Relay.Example.COM/", "relay.example.com"},
      {"wss://relay.example.com:443", "relay.example.com"},
      {"ws://relay.example.com:80/path?q=1#f", "relay.example.com"},
      {"wss://relay.example.com:7000", "relay.example.com:7000"},
      {"ws://relay.example.com:443", "relay.example.com"},  // normalize_host drops it whatever the scheme
      {"https://relay.example.com:0443/x", "relay.example.com"},
      {"http://relay.example.com:", "relay.example.com"},
      {"wss://[2001:DB8::1]:8080/", "[2001:db8::1]:8080"},
      {"wss://[0:0:0:0:0:0:0:1]", "[::1]"},
      {"ws://[::ffff:127.0.0.1]/", "[::ffff:7f00:1]"},
      {"ws://[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]"},
      {"ws://0x7f.1/", "127.0.0.1"},
      {"ws://127.1:8080", "127.0.0.1:8080"},
      {"ws://2130706433", "127.0.0.1"},
      {"ws://0177.0.0.1", "127.0.0.1"},
      {"ws://1.2.3.4.", "1.2.3.4"},
      {"wss://user:pass@Relay.Example.com:444/", "relay.example.com:444"},
      {"wss://a@b@relay.example.com", "relay.example.com"},
      {"wss://b\xC3\xBC"
       "cher.example/",
       "xn--bcher-kva.example"},
      {"wss://FA\xC3\x9F.example", "xn--fa-hia.example"},
      {"wss://ex%41mple.com", "example.com"},
      {"  wss://relay.example.com\t/ ", "relay.example.com"},
      {"WSS:relay.example.com", "relay.example.com"},
      {"https:\\\\relay.example.com\\x", "relay.example.com"},
      {"foo://Host.Example:80/x", "host.example"},
      {"foo://h:1234", "h:1234"},
      {"file:///etc/passwd", ""},
      {"mailto:someone@example.com", ""},
      {"not a url", ""},
      {"", ""},
      {"wss://", ""},
      {"wss://user@/", ""},
      {"wss://relay.example.com:65536", ""},
      {"wss://relay.example.com:80a", ""},
      {"wss://exa mple.com", ""},
      {"wss://foo.1", ""},
      {"wss://1.2.3.4.5", ""},
      {"wss://256.256.256.256", ""},
      {"wss://0x100000000", ""},
      {"wss://[::1", ""},
      {"wss://[1::2::3]", ""},
      {"wss://%zz", ""},
      {"1wss://relay.example.com", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_url_authority(c.url), c.authority) << c.url;
}

}  // namespace
}  // namespace vorn::core
