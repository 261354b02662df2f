#include "platform/url/url.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vorn::platform::url {
namespace {

struct Case {
  const char* input;
  std::optional<std::string> href;  // nullopt: not a URL
  std::string host;
  std::string pathname;
};

// Each row as Node's URL reads the input (href, host, pathname).
TEST(Url, ReadsAndWritesAsTheUrlStandard) {
  const Case cases[] = {
      {"https://relay.example/a b/r", "https://relay.example/a%20b/r", "relay.example", "/a%20b/r"},
      {"https://relay.example/a\\b/r", "https://relay.example/a/b/r", "relay.example", "/a/b/r"},
      {"https://relay.example/a#b", "https://relay.example/a#b", "relay.example", "/a"},
      {"https://relay.example/%zz/r", "https://relay.example/%zz/r", "relay.example", "/%zz/r"},
      {"https://BÜCHER.example/repo", "https://xn--bcher-kva.example/repo", "xn--bcher-kva.example", "/repo"},
      {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example", "/"},
      {"ws://2130706433/", "ws://127.0.0.1/", "127.0.0.1", "/"},
      {"wss://r%65lay.example.com/", "wss://relay.example.com/", "relay.example.com", "/"},
      {"wss:relay.example.com", "wss://relay.example.com/", "relay.example.com", "/"},
      {"wss://relay.example.com/a/../b", "wss://relay.example.com/b", "relay.example.com", "/b"},
      {"wss://relay.example.com/a/./b/", "wss://relay.example.com/a/b/", "relay.example.com", "/a/b/"},
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", "/"},
      {"http://[::1]:80/x", "http://[::1]/x", "[::1]", "/x"},
      {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/", "[1::2:0:0:3:0]", "/"},
      {"HTTP://Example.COM:0080/", "http://example.com/", "example.com", "/"},
      {"http://user:pa ss@host/", "http://user:pa%20ss@host/", "host", "/"},
      {"http://a@b@c/", "http://a%40b@c/", "c", "/"},
      {"http://@host/", "http://host/", "host", "/"},
      {"http:///x", "http://x/", "x", "/"},
      {"foo://host/p?q#f", "foo://host/p?q#f", "host", "/p"},
      {"foo:bar baz", "foo:bar baz", "", "bar baz"},
      {"foo://[::1]/", "foo://[::1]/", "[::1]", "/"},
      {"mailto:a@b", "mailto:a@b", "", "a@b"},
      {"file:///c:/x/../y", "file:///c:/y", "", "/c:/y"},
      {"file://localhost/etc", "file:///etc", "", "/etc"},
      {"file:c|/d", "file:///c:/d", "", "/c:/d"},
      {"http://example.com/é?é#é", "http://example.com/%C3%A9?%C3%A9#%C3%A9", "example.com", "/%C3%A9"},
      {"http://h/?'\"<>", "http://h/?%27%22%3C%3E", "h", "/"},
      {"foo://h/?'\"", "foo://h/?'%22", "h", "/"},
      {"http://h:65536/", std::nullopt, "", ""},
      {"http://h:6553a/", std::nullopt, "", ""},
      {"http://1.2.3.4.5/", std::nullopt, "", ""},
      {"http://256.0.0.1/", std::nullopt, "", ""},
      {"http://h/%2e%2E/x", "http://h/x", "h", "/x"},
      {"http://h/a/%2e", "http://h/a/", "h", "/a/"},
      {" \t http://h/\n ", "http://h/", "h", "/"},
      {"http://h\\p\\q", "http://h/p/q", "h", "/p/q"},
      {"http://ex%41mple.com/", "http://example.com/", "example.com", "/"},
      {"http://exa mple.com/", std::nullopt, "", ""},
      {"https://relay.example/a b/r/info/refs", "https://relay.example/a%20b/r/info/refs", "relay.example",
       "/a%20b/r/info/refs"},
      {"ws://host:443/", "ws://host:443/", "host:443", "/"},
      {"wss://host:443/", "wss://host/", "host", "/"},
      {"wss://host:80", "wss://host:80/", "host:80", "/"},
      {"http://h/`{}^|", "http://h/%60%7B%7D^|", "h", "/%60%7B%7D^|"},
      {"non-spec:/.//p", "non-spec:/.//p", "", "//p"},
      {"a:/b/../..//c", "a:/.//c", "", "//c"},
      {"http://h?x y", "http://h/?x%20y", "h", "/"},
      {"http://h#x y`", "http://h/#x%20y%60", "h", "/"},
      {"relay.example.com", std::nullopt, "", ""},
      {"", std::nullopt, "", ""},
      {"http://", std::nullopt, "", ""},
      {"http://[::1", std::nullopt, "", ""},
      {"http://[::1]x/", std::nullopt, "", ""},
      {"https://a.b.c.d.e/", "https://a.b.c.d.e/", "a.b.c.d.e", "/"},
      {"https://xn--/", std::nullopt, "", ""},
      {"https://ab--cd.com/", "https://ab--cd.com/", "ab--cd.com", "/"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    if (!c.href) {
      EXPECT_FALSE(u.has_value()) << c.input << " read as " << u->href();
      continue;
    }
    ASSERT_TRUE(u.has_value()) << c.input << ": " << u.error().message();
    EXPECT_EQ(u->href(), *c.href) << c.input;
    EXPECT_EQ(u->host_port(), c.host) << c.input;
    EXPECT_EQ(u->pathname(), c.pathname) << c.input;
  }
}

TEST(Url, NamesWhyATextIsNotAUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"relay.example.com", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://", "missing host"},
      {"http://@/", "missing host"},
      {"http://h:65536/", "invalid port"},
      {"http://h:12x/", "invalid port"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://exa mple.com/", "invalid domain"},
      {"foo://a b/", "invalid host"},
  };
  for (const auto& [input, why] : cases) {
    auto u = parse(input);
    ASSERT_FALSE(u.has_value()) << input;
    EXPECT_EQ(u.error().message(), why) << input;
  }
}

TEST(Url, KeepsTheParts) {
  auto u = parse("HTTPS://us%65r:p@ss@Relay.Example:8443/a/b?x=1#top");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "us%65r");
  EXPECT_EQ(u->password, "p%40ss");
  EXPECT_EQ(u->host, "relay.example");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "top");
  EXPECT_TRUE(u->special());
  EXPECT_EQ(default_port("wss"), 443);
  EXPECT_EQ(default_port("git"), std::nullopt);
}

// Decided on the host the parser writes, so every spelling of an address
// counts as that address and a name that only begins like one does not.
TEST(Url, LoopbackHostsAreThisMachineForCertain) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080/", true},
      {"http://127.255.0.9/", true},
      {"http://2130706433/", true},  // 127.0.0.1 as one number
      {"http://0x7f.1/", true},
      {"http://[::1]:9/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://LOCALHOST/", true},  // the parser lowers the name
      {"http://localhost.example/", false},
      {"http://localhost./", false},
      {"http://127.0.0.1.nip.io/", false},
      {"http://128.0.0.1/", false},
      {"http://0.0.0.0/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://[::2]/", false},
      {"http://relay.example/", false},
  };
  for (const auto& [input, loopback] : cases) {
    auto u = parse(input);
    ASSERT_TRUE(u.has_value() && u->host) << input;
    EXPECT_EQ(is_loopback_host(*u->host), loopback) << input << " host " << *u->host;
  }
  EXPECT_FALSE(is_loopback_host(""));
  EXPECT_FALSE(is_loopback_host("127.0.0.1:80"));
}

// The user-info, a name that only begins like an address and a text curl
// reads another way never make a URL count as this machine.
TEST(Url, PlainHttpToLoopbackIsDecidedOnTheParsedHost) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080", true},
      {"HTTP://LOCALHOST:1/x", true},
      {"http://[::1]:9/", true},
      {"http://127.0.0.1@2130706433:9", true},  // the host is 127.0.0.1 written as one number
      {"http://evil.example@127.0.0.1:9", true},
      {"http://127.0.0.1@evil.example:9", false},
      {"http://127.0.0.1:9@evil.example/", false},
      {"http://127.0.0.1.nip.invalid:9", false},
      {"http://127.0.0.1@ip6-localhost:9", false},
      {"http://localhost.example/", false},
      {"http://127.0.0.1\\@evil.example/", false},  // curl would go to evil.example
      {"http://127.0.0.1/a\\b", false},
      {"https://127.0.0.1/", false},  // not plain http
      {"ws://127.0.0.1/", false},
      {"http://", false},
      {"127.0.0.1:80", false},
      {"", false},
  };
  for (const auto& [input, loopback] : cases) EXPECT_EQ(is_plain_http_to_loopback(input), loopback) << input;
}

// A host that passes the rule is the host connected to: the text the
// client is given names the judged address, so a name that the resolver
// could answer (a trailing dot makes any number form one) never reaches it.
TEST(Url, PlainHttpToLoopbackGoesToTheJudgedAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1.:8080", "http://127.0.0.1:8080"},
      {"http://2130706433.:8080", "http://127.0.0.1:8080"},
      {"http://127.1.:9/v1", "http://127.0.0.1:9/v1"},
      {"http://0x7f000001.:9/", "http://127.0.0.1:9/"},
      {"http://0x7f.1:9", "http://127.0.0.1:9"},
      {"http://127.0.0.%31:9", "http://127.0.0.1:9"},  // the parser decodes the host; curl would ask the resolver
      {"http://[0:0:0:0:0:0:0:1]:9/x?y#z", "http://[::1]:9/x?y#z"},
      {"http://LOCALHOST:9", "http://localhost:9"},
      {"http://127.0.0.1:80/", "http://127.0.0.1/"},
      {"http://127.0.0.1:9/?", "http://127.0.0.1:9/?"},
      {"  http://127.0.0.1.:9 \n", "http://127.0.0.1:9"},
      {"http://evil.example@127.0.0.1.:9", "http://evil.example@127.0.0.1:9"},
      {"http://a@b@127.0.0.1:9", "http://a%40b@127.0.0.1:9"},  // one reading of the user-info for every client
      // Not plainly this machine: no URL to connect to.
      {"http://localhost.:9", nullptr},
      {"http://127.0.0.1.nip.io:9", nullptr},
      {"http://127.0.0.1@relay.example:9", nullptr},
      {"http://127.0.0.1\\@relay.example:9", nullptr},
      {"http://0.0.0.0:9", nullptr},
      {"https://127.0.0.1.:9", nullptr},
      {"ws://127.0.0.1:9", nullptr},
  };
  for (const auto& [input, target] : cases) {
    const auto got = plain_http_loopback_url(input);
    if (target == nullptr) {
      EXPECT_FALSE(got) << input << " -> " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("(refused)"), target) << input;
      EXPECT_TRUE(is_plain_http_to_loopback(input)) << input;
    }
  }
}

}  // namespace
}  // namespace vorn::platform::url
