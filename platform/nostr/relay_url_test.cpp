// Relay URLs in, normal form or refusal out.

#include "platform/nostr/relay_url.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vorn::platform::nostr {
namespace {

// Default ports go (80 for ws, 443 for wss) while 7447 stays, and the number 2130706433 is 127 *
// 2^24 + 1, hence 127.0.0.1. The literal with the non-ASCII letter is split in two because the "C"
// after \x9c is a hex digit and would be read as part of the escape.
TEST(RelayUrlTest, NormalForms) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"ws://Example.COM:80/path/", "ws://example.com/path/"},
      {"wss://relay.example.com:443", "wss://relay.example.com"},
      {"wss://relay.example.com:7447/", "wss://relay.example.com:7447/"},
      {"WSS://[::1]:7447", "wss://[::1]:7447"},
      {"ws://host:/x", "ws://host/x"},
      // Read as a WHATWG URL and written in its serialised form.
      {"ws://2130706433/", "ws://127.0.0.1/"},
      {"wss://r%65lay.example.com/", "wss://relay.example.com/"},
      {"wss:relay.example.com", "wss://relay.example.com"},
      {"wss://relay.example.com/a/../b", "wss://relay.example.com/b"},
      {"wss://B\xc3\x9c"
       "CHER.example/",
       "wss://xn--bcher-kva.example/"},
      {"wss:\\\\relay\\x", "wss://relay/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto normal = normalize_relay_url(c.in);
    ASSERT_TRUE(normal.has_value()) << normal.error().message();
    EXPECT_EQ(*normal, c.out);
    // The normal form must be a fixed point: normalising it again may change nothing, so two
    // normal forms can be compared as plain strings.
    auto again = normalize_relay_url(*normal);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *normal);
  }
}

// A port with letters after its digits, or text right after the host, once
// came out as another host or port ("ws://host:x" gave "ws://hostx").
TEST(RelayUrlTest, Refusals) {
  const struct {
    const char* in;
    const char* message;
  } cases[] = {
      {"ws://Ews:s:Expxama", "relay URL has an invalid port"},
      {"ws://relay.example.com:evil", "relay URL has an invalid port"},
      {"wss://host:12a/p", "relay URL has an invalid port"},
      {"ws://[::1]x", "relay URL has an invalid host"},
      {"https://relay.example.com", "relay URL must use ws:// or wss://, not https://"},
      {"ws://a://b", "relay URL contains \"://\" more than once"},
      {"ws:host//a://b", "relay URL contains \"://\" more than once"},
      {"relay.example.com", "relay URL is not an absolute URL"},
      {"wss://256.1.1.1/", "relay URL has an invalid host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto normal = normalize_relay_url(c.in);
    ASSERT_FALSE(normal.has_value()) << *normal;
    EXPECT_EQ(normal.error().message(), c.message);
  }
}

// A mark inside the query is rewritten too, and text without a scheme passes through. A lone "/"
// is trimmed down to the empty string.
TEST(RelayUrlTest, HttpBaseUrls) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"wss://relay.example.com///", "https://relay.example.com"},
      {"ws://127.0.0.1:3000/", "http://127.0.0.1:3000"},
      {"wss://relay.example.com/base/", "https://relay.example.com/base"},
      {"https://relay.example.com/", "https://relay.example.com"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"wss://a?next=ws://b", "https://a?next=http://b"},
      {"relay.example.com", "relay.example.com"},
      {"/", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(http_base_url(c.in), c.out);
    // Applying the function to its own result must change nothing, so a base URL that was already
    // converted can be passed in again.
    EXPECT_EQ(http_base_url(http_base_url(c.in)), c.out);
  }
}

TEST(RelayUrlTest, EndpointsGoBeforeTheQuery) {
  const struct {
    const char* base;
    const char* path;
    const char* out;
  } cases[] = {
      {"http://127.0.0.1:3000", "/query", "http://127.0.0.1:3000/query"},
      {"https://relay.example.com/base", "/events", "https://relay.example.com/base/events"},
      {"http://h/?t=Tok3n", "/query", "http://h/query?t=Tok3n"},
      {"http://h?t=Tok3n", "/query", "http://h/query?t=Tok3n"},
      {"http://u:pw@h/r/?t=a&b=c", "/count", "http://u:pw@h/r/count?t=a&b=c"},
      {"http://h/r?t=a#frag", "/query", "http://h/r/query?t=a"},
      {"http://h/r#frag", "/", "http://h/r/"},
      {"http://h?next=/a/", "/info", "http://h/info?next=/a/"},
      {"https://relay.example//", "/media/x", "https://relay.example/media/x"},
      {"http://", "/query", "http:///query"},
  };
  for (const auto& c : cases) {
    // Both parts are named in the trace, since several cases share the path "/query".
    SCOPED_TRACE(std::string(c.base) + " + " + c.path);
    EXPECT_EQ(relay_endpoint(c.base, c.path), c.out);
  }
}

}  // namespace
}  // namespace vorn::platform::nostr
