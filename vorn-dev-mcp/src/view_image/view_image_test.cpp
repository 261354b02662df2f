/*
 * Exercises the image tool from its pure helpers up to the complete call. Pictures are generated
 * in memory, handed to prepare, decode_data_url, run or fetch_url, and the result is judged by
 * reading the returned bytes or the exact error text. The file cases work in a scratch directory,
 * while the remote cases talk to a scripted HTTP server in the same process. Signing is steered by
 * environment variables, so each remote test has to set them before it fetches.
 */
#include "vorn-dev-mcp/src/view_image/view_image.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <webp/encode.h>

#include "platform/encoding/base64.hpp"
#include "platform/media/gif_fixture.hpp"
#include "platform/media/image.hpp"
#include "platform/nostr/event.hpp"
#include "platform/result/result.hpp"
#include "platform/testing/env.hpp"
#include "platform/testing/http_server.hpp"
#include "platform/testing/sockets.hpp"
#include "vorn-dev-mcp/src/lib/scratch_dir.hpp"

namespace vorn::dev_mcp::view_image {
namespace {

namespace fs = std::filesystem;
namespace media = platform::media;
namespace testing = platform::testing;
using testing::EnvVar;
using namespace std::string_literals;

// 64 hex digits, the length of a 32-byte Nostr secret key. It is a fixed test value that lets the
// tests produce signed requests.
constexpr const char* kSecret = "0000000000000000000000000000000000000000000000000000000000000003";

// Deterministic noise: compresses badly, so sizes are predictable.
media::Image noise(std::uint32_t w, std::uint32_t h, bool alpha) {
  // The pixel buffer starts empty because its length depends on channels(), which needs the alpha
  // flag to be set first.
  media::Image img{w, h, alpha, {}};
  // Widening w before the multiplication keeps the product out of 32-bit arithmetic.
  img.pixels.resize(static_cast<std::size_t>(w) * h * img.channels());
  std::uint32_t x = 12345;
  for (auto& p : img.pixels) {
    // Unsigned arithmetic wraps modulo 2^32 by definition, so the same size gives the same bytes
    // on every platform. The top byte is used because the low bits of such a generator repeat
    // after short periods.
    x = x * 1103515245u + 12345u;
    p = static_cast<std::uint8_t>(x >> 24);
  }
  return img;
}

// Every byte is 90, the alpha byte included, so an image with alpha is translucent and not merely
// opaque RGBA. Uniform pixels compress well, which keeps a 4000 by 3000 source small once encoded.
media::Image flat(std::uint32_t w, std::uint32_t h, bool alpha) {
  media::Image img{w, h, alpha, {}};
  img.pixels.assign(static_cast<std::size_t>(w) * h * img.channels(), 90);
  return img;
}

using media::fixture::make_gif;

// A small lossless WebP, or one whose VP8X header carries the animation
// flag (the refusal looks at the header only).
std::string make_webp(bool animated) {
  if (!animated) {
    const media::Image img = noise(16, 12, true);
    std::uint8_t* data = nullptr;
    // The fourth argument is the row stride in bytes: 16 pixels of 4 channels, 64 in total. The
    // pixels must therefore come from an image made with alpha.
    const std::size_t n = WebPEncodeLosslessRGBA(img.pixels.data(), 16, 12, 16 * 4, &data);
    // The encoder allocated this buffer, so the bytes are copied out before WebPFree releases it.
    std::string out(reinterpret_cast<const char*>(data), n);
    WebPFree(data);
    return out;
  }
  // The s suffix keeps the embedded zero bytes; a plain C string would end at the first one. The
  // chunk length 0x0A is 10 and matches what follows: 1 flag byte, 3 reserved bytes and 6 bytes of
  // canvas size.
  std::string b = "RIFF\0\0\0\0WEBPVP8X\x0A\0\0\0"s;
  b += '\x02';  // animation
  b += std::string(3, '\0');
  // WebP stores each canvas side minus one in 24 bits, so zeros stand for a side of 1.
  b += "\x00\x00\x00\x00\x00\x00"s;  // 1×1 canvas
  return b;
}

std::string png(const media::Image& img) { return media::encode_png(img).value(); }
std::string jpeg(const media::Image& img) { return media::encode_jpeg(img, 90).value(); }

// What a test compares after prepare. The size is measured from the output bytes, so it checks the
// scaling independently of what the note claims.
struct Shown {
  std::string note, mime;
  media::ImageSize size;
  std::string bytes;
};

// Detects the format from the bytes themselves and not from mime_type, because the header reader
// needs to know which layout to parse.
Shown shown(const PreparedImage& p) {
  const auto format = media::image_format_of(p.bytes);
  EXPECT_TRUE(format.has_value());
  const auto size = media::read_image_size(p.bytes, *format);
  EXPECT_TRUE(size.has_value());
  return Shown{p.note, p.mime_type, *size, p.bytes};
}

TEST(ViewImage, EdgeTargetAndSizes) {
  EXPECT_EQ(edge_target(10), 64u);
  EXPECT_EQ(edge_target(5000), 2048u);
  EXPECT_EQ(edge_target(std::nullopt), 1568u);
  EXPECT_EQ(edge_target(700), 700u);
  // The unit is picked before rounding: 1048575 is one byte short of a MiB, so it stays in KiB,
  // and 1023.999 prints as 1024.0. KiB carries one decimal and MiB two.
  const std::pair<std::uint64_t, const char*> sizes[] = {{0, "0 B"},
                                                         {1023, "1023 B"},
                                                         {1024, "1.0 KiB"},
                                                         {204800, "200.0 KiB"},
                                                         {1048575, "1024.0 KiB"},
                                                         {1048576, "1.00 MiB"},
                                                         {3145728, "3.00 MiB"}};
  for (auto [n, text] : sizes) EXPECT_EQ(human_bytes(n), text) << n;
}

TEST(ViewImage, SmallImagesPassThroughUnchanged) {
  const struct {
    const char* name;
    std::string bytes;
    const char* mime;
  } cases[] = {
      {"png", png(noise(100, 80, false)), "image/png"},
      {"jpeg", jpeg(noise(90, 60, false)), "image/jpeg"},
      {"still gif with extensions", make_gif(30, 20, 1), "image/gif"},
      {"webp", make_webp(false), "image/webp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = prepare(c.bytes, 1568);
    ASSERT_TRUE(p.has_value()) << p.error();
    // Byte equality shows that an image which already fits is not decoded and encoded again, which
    // would cost quality in a JPEG.
    EXPECT_EQ(p->bytes, c.bytes);
    EXPECT_EQ(p->mime_type, c.mime);
  }
  const std::string small = png(noise(100, 80, false));
  // C3 97 is the multiplication sign in UTF-8. The literal is split after it because a hex escape
  // takes in all the hex digits that follow, so an adjoining 80 would become part of the escape.
  EXPECT_EQ(prepare(small, 1568)->note,
            "100\xC3\x97"
            "80, " +
                human_bytes(small.size()));
}

TEST(ViewImage, LargeImagesAreScaledDown) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t target;
    const char* mime;
    std::uint32_t w, h;
    const char* from;
  };
  // The shorter side is scaled in proportion and truncated: 3000 * 1568 / 4000 is 1176, and 200 *
  // 64 / 300 is 42.67, giving 42. The strip would come to 64 / 5000, below one pixel, so it is
  // held at 1. The output type follows the alpha channel and not the source type, which is why the
  // opaque PNG strip comes back as JPEG.
  const Case cases[] = {
      {"landscape jpeg", jpeg(flat(4000, 3000, false)), 1568, "image/jpeg", 1568, 1176,
       "4000\xC3\x97"
       "3000"},
      {"portrait jpeg", jpeg(flat(3000, 4000, false)), 1568, "image/jpeg", 1176, 1568,
       "3000\xC3\x97"
       "4000"},
      {"narrow strip", png(flat(1, 5000, false)), 64, "image/jpeg", 1, 64,
       "1\xC3\x97"
       "5000"},
      {"alpha stays png", png(flat(300, 200, true)), 64, "image/png", 64, 42,
       "300\xC3\x97"
       "200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = prepare(c.bytes, c.target);
    ASSERT_TRUE(p.has_value()) << p.error();
    const Shown s = shown(*p);
    EXPECT_EQ(s.mime, c.mime);
    EXPECT_EQ(s.size.width, c.w);
    EXPECT_EQ(s.size.height, c.h);
    // The note has to name the source size, so that a reader can tell the picture shown is a
    // reduced one.
    EXPECT_TRUE(s.note.ends_with("(resized from "s + c.from + ")")) << s.note;
    EXPECT_LE(p->bytes.size(), kMaxOutputBytes);
  }
}

// Above the output cap but within the edge: re-encoded at the same size
// (never enlarged), and once more at 0.75 of the edge when still too big.
TEST(ViewImage, OversizedBytesAreReencoded) {
  // Raw size is 1000 * 1000 * 4 = 4000000 bytes against a cap of 3145728, while 750 * 750 * 4 =
  // 2250000 lies below it. Since noise hardly shrinks, the encoded sizes fall on the same sides.
  const std::string big = png(noise(1000, 1000, true));
  // Guards the premise: an image under the cap would pass through unchanged and the re-encoding
  // would not be tested.
  ASSERT_GT(big.size(), kMaxOutputBytes);
  const auto p = prepare(big, 2048);
  ASSERT_TRUE(p.has_value()) << p.error();
  const Shown s = shown(*p);
  EXPECT_EQ(s.mime, "image/png");
  // Noise does not compress: 1000×1000 RGBA stays above 3 MiB, 750×750
  // fits.
  EXPECT_EQ(s.size.width, 750u);
  EXPECT_EQ(s.size.height, 750u);
  EXPECT_TRUE(
      s.note.ends_with("(resized from 1000\xC3\x97"
                       "1000)"))
      << s.note;
}

TEST(ViewImage, Refusals) {
  std::string huge_gif = make_gif(2, 2, 1);
  // Bytes 6 to 9 of a GIF hold width and height as two little-endian 16-bit numbers, so this
  // claims 65535 by 65535 while the frame data stays tiny. The cap must therefore act on the
  // declared size.
  huge_gif[6] = huge_gif[7] = huge_gif[8] = huge_gif[9] = '\xFF';
  // The PNG signature takes 8 bytes and the IHDR chunk 25, so 40 bytes keep a complete header and
  // stop inside the next chunk.
  const std::string cut_png = png(noise(20, 20, false)).substr(0, 40);
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"empty", "", "empty image payload"},
      {"not an image", "plain text", "unsupported image format (recognised: png, jpeg, gif, webp)"},
      {"animated gif", make_gif(4, 4, 2), "animated images not supported; provide a still frame"},
      {"animated webp", make_webp(true), "animated images not supported; provide a still frame"},
      {"pixel cap", huge_gif,
       "image is 65535\xC3\x97"
       "65535 = 4294836225 pixels (limit 67108864 pixels)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = prepare(c.bytes, 1568);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), c.message);
  }
  const auto broken = prepare(cut_png, 1568);
  ASSERT_FALSE(broken.has_value());
  // Either stage may be the one to notice the truncation, and the rest of the message is the
  // decoder's own, so just the prefix is compared.
  EXPECT_TRUE(broken.error().starts_with("image header read failed: ") ||
              broken.error().starts_with("image decode failed: "))
      << broken.error();
}

TEST(ViewImage, DataUrls) {
  const std::string image = png(noise(8, 8, false));
  const std::string b64 = platform::encoding::base64_encode(image);
  EXPECT_EQ(decode_data_url("data:image/png;base64," + b64).value(), image);
  // The base64 marker is accepted in capitals and after another parameter, and blanks around the
  // payload are dropped.
  EXPECT_EQ(decode_data_url("data:image/png;charset=x;BASE64,  " + b64 + " \n").value(), image);
  // The order of checks shows in the messages: "data:,aGk=" has neither an image type nor a base64
  // marker and is refused for its type. Unlike the base64 marker, the media type is matched with
  // its case, so Image/png is turned away.
  const std::pair<std::string, std::string> refusals[] = {
      {"image.png", "not a data: URL"},
      {"data:", "malformed data: URL (no comma)"},
      {"data:image/png;base64", "malformed data: URL (no comma)"},
      {"data:text/plain;base64,aGk=", "data: URL is not an image (got `text/plain`)"},
      {"data:Image/png;base64,aGk=", "data: URL is not an image (got `Image/png`)"},
      {"data:,aGk=", "data: URL is not an image (got ``)"},
      {"data:image/png,aGk=",
       "data: URL must be base64-encoded (non-base64 / percent-encoded forms are not supported)"},
  };
  for (const auto& [url, message] : refusals) {
    const auto r = decode_data_url(url);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error(), message);
  }
  // Trimming covers the ends of the payload only; a line break after the eighth character reaches
  // the decoder and fails there.
  const auto broken = decode_data_url("data:image/png;base64," + b64.substr(0, 8) + "\n" + b64.substr(8));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("data: URL base64 decode failed: ")) << broken.error();
}

// Runs the complete call against files under root_, with root_/work standing in for the server's
// working directory.
class ViewImageRun : public ScratchDirTest {
 protected:
  // Leaving out workdir makes relative sources start at the server directory; passing one replaces
  // that starting point.
  vorn::Result<CallResult, ToolError> view(std::string source, std::optional<std::uint32_t> max_dim = {},
                                           std::optional<std::string> workdir = {}) {
    return run(root_ / "work", ViewImageParams{std::move(source), max_dim, std::move(workdir)});
  }
};

TEST_F(ViewImageRun, FilesAndDataUrls) {
  const std::string image = png(noise(100, 80, false));
  file("work/a.png", image);
  file("outside.png", image);
  // This empty file serves two refusals: its parent "sub" is a directory and not a regular file,
  // and the file itself is an empty payload.
  file("work/sub/keep", "");

  // A relative path with ".." that leaves the working directory is read.
  const auto r = view("  ../outside.png\n");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // The text block comes first and the image second. This must hold before the indexed reads
  // below, so it stops the test on failure.
  ASSERT_EQ(r->content.size(), 2u);
  EXPECT_FALSE(r->is_error);
  // The note is expected to name the resolved path, without the ".." or the surrounding blanks of
  // the request.
  const std::string canonical = (root_ / "outside.png").string();
  EXPECT_EQ(std::get<TextContent>(r->content[0]).text,
            "100\xC3\x97"
            "80, " +
                human_bytes(image.size()) + " (image/png from " + canonical + ")");
  const auto& block = std::get<ImageContent>(r->content[1]);
  EXPECT_EQ(block.mime_type, "image/png");
  EXPECT_EQ(platform::encoding::base64_decode_to_string(block.data).value(), image);

  // workdir decides where relative paths start.
  EXPECT_TRUE(view("a.png", 64, (root_ / "work").string()).has_value());
  // 80 * 64 / 100 is 51.2, which truncates to 51.
  const auto resized = view("a.png", 64);
  ASSERT_TRUE(resized.has_value());
  EXPECT_TRUE(std::get<TextContent>(resized->content[0])
                  .text.starts_with("64\xC3\x97"
                                    "51, "));

  const auto data = view("data:image/png;base64," + platform::encoding::base64_encode(image));
  ASSERT_TRUE(data.has_value());
  EXPECT_TRUE(std::get<TextContent>(data->content[0]).text.ends_with("(image/png from data:URL)"));

  struct Refusal {
    std::string source;
    int code;
    std::string start;
  };
  // An unknown scheme is refused as such and not looked up as a file name. Each entry holds the
  // start of the message, since some texts go on with details.
  const Refusal refusals[] = {
      {"ftp://host/a.png", kInvalidParams, "unsupported URL scheme in `source`: ftp://host/a.png"},
      {"missing.png", kInvalidParams, "path not accessible: "},
      {"sub", kInvalidParams, "not a regular file: " + (root_ / "work" / "sub").string()},
      {"sub/keep", kInvalidParams, "empty image payload"},
      {"data:text/plain;base64,aGk=", kInvalidParams, "data: URL is not an image"},
  };
  for (const Refusal& c : refusals) {
    const auto e = view(c.source);
    ASSERT_FALSE(e.has_value()) << c.source;
    EXPECT_EQ(e.error().code, c.code) << c.source;
    EXPECT_TRUE(e.error().text.starts_with(c.start)) << e.error().text;
  }
}

// ---- remote images and the relay's media authorisation ------------------

struct Relay {
  // Constructing it brings up the server with the given handler, which produces the answer for
  // each request received.
  testing::ScriptedHttpServer server;
  explicit Relay(std::function<testing::ScriptedAnswer(const testing::ReceivedRequest&)> h) : server(std::move(h)) {}
};

testing::ScriptedAnswer ok_image(const std::string& image) {
  return testing::ScriptedAnswer{testing::http_response(200, {{"Content-Type", "image/png"}}, image)};
}

// Signing is tried against eight pairs of relay and image URL. The image is served in all of them,
// so what differs is the headers sent, not the outcome of the fetch.
TEST(ViewImageFetch, SignsOnlyForTheRelaysOwnMedia) {
  const std::string image = png(noise(10, 10, false));
  // The handler holds a reference to image, so image is declared first and is destroyed after the
  // server.
  Relay relay([&](const testing::ReceivedRequest&) { return ok_image(image); });
  const std::string origin = relay.server.url("");
  const std::string host_port = origin.substr(std::string("http://").size());
  const EnvVar key("VORN_PRIVATE_KEY", kSecret);
  const EnvVar tag("VORN_AUTH_TAG", "tag-value");
  const testing::ClosedPort other_port;

  struct Case {
    const char* name;
    std::string relay_url;
    std::string image_url;
    bool signed_request;
  };
  const Case cases[] = {
      {"same origin", origin, origin + "/media/abc.png", true},
      {"ws relay, http media", "ws://" + host_port, origin + "/media/abc.png", true},
      {"outside /media/", origin, origin + "/other/abc.png", false},
      {"another port", "http://127.0.0.1:" + std::to_string(other_port.port()), origin + "/media/abc.png", false},
      {"wss relay, plain http media", "wss://" + host_port, origin + "/media/abc.png", false},
      {"https relay, plain http media", "https://" + host_port, origin + "/media/abc.png", false},
      {"another host", "http://localhost:" + host_port.substr(host_port.find(':') + 1), origin + "/media/abc.png",
       false},
      {"relay URL unparsable", "::", origin + "/media/abc.png", false},
  };
  // The server's request list grows over the rounds, so the count proves that each fetch sent
  // exactly one request and that back() belongs to this round.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EnvVar relay_url("VORN_RELAY_URL", c.relay_url);
    const auto body = fetch_url(c.image_url);
    // Lacking authorisation is not an error in itself: the request goes out unsigned and still
    // returns the body.
    ASSERT_TRUE(body.has_value()) << body.error().text;
    EXPECT_EQ(*body, image);
    const auto requests = relay.server.requests();
    ASSERT_EQ(requests.size(), seen + 1);
    const auto& req = requests.back();
    ++seen;
    EXPECT_EQ(req.has_header("Authorization"), c.signed_request);
    // The tag from VORN_AUTH_TAG travels with the signature or not at all, so other origins do not
    // receive it.
    EXPECT_EQ(req.has_header("x-auth-tag"), c.signed_request);
    if (!c.signed_request) continue;
    EXPECT_EQ(req.header("x-auth-tag"), "tag-value");
    const std::string value = req.header("Authorization");
    ASSERT_TRUE(value.starts_with("Nostr "));
    // "Nostr " is 6 characters long; the rest is the URL-safe Base64 of the event's JSON.
    const auto json = platform::encoding::base64url_decode(value.substr(6));
    ASSERT_TRUE(json.has_value());
    const auto event = platform::nostr::event_from_json(std::string(json->begin(), json->end()));
    ASSERT_TRUE(event.has_value());
    EXPECT_TRUE(platform::nostr::verify(*event).has_value());
    EXPECT_EQ(event->kind, 24242u);
    EXPECT_EQ(event->content, "Get vorn-media");
    ASSERT_EQ(event->tags.size(), 3u);
    EXPECT_EQ(event->tags[0], (platform::nostr::Tag{"t", "get"}));
    EXPECT_EQ(event->tags[1][0], "expiration");
    // Measured from the event's own created_at, so the check does not depend on the clock at the
    // time of the test.
    EXPECT_EQ(std::stoll(event->tags[1][1]), event->created_at + 600);
    // The server tag carries host and port without the scheme.
    EXPECT_EQ(event->tags[2], (platform::nostr::Tag{"server", host_port}));
  }
}

TEST(ViewImageFetch, StatusAndSizeFailures) {
  const std::string image = png(noise(10, 10, false));
  Relay relay([&](const testing::ReceivedRequest& r) {
    // Two paths give the same redirect: the one under /media/ gets signed when a key is set, the
    // other does not.
    if (r.target == "/media/moved.png" || r.target == "/moved.png")
      return testing::ScriptedAnswer{testing::http_response(302, {{"Location", "/media/abc.png"}}, "")};
    if (r.target == "/media/private.png") return testing::ScriptedAnswer{testing::http_response(401, {}, "no")};
    // Only a head is sent. The announced 30000000 bytes exceed the cap of 20971520, so the refusal
    // has to come from the header.
    if (r.target == "/huge.png") return testing::ScriptedAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 30000000\r\n\r\n"};
    if (r.target == "/endless.png") {
      // A chunked answer announces no length, so the cap can act only by counting the bytes as
      // they arrive.
      testing::ScriptedAnswer a{testing::endless_chunked_head()};
      a.repeat = testing::endless_chunk(65536);
      a.repeat_limit = 64ull << 20;
      return a;
    }
    if (r.target == "/missing.png") return testing::ScriptedAnswer{testing::http_response(404, {}, "")};
    return ok_image(image);
  });
  const std::string origin = relay.server.url("");
  const EnvVar relay_url("VORN_RELAY_URL", origin);

  {
    // Signed: the redirect is an answer, not followed.
    const EnvVar key("VORN_PRIVATE_KEY", kSecret);
    const auto moved = fetch_url(origin + "/media/moved.png");
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().text, "fetch " + origin + "/media/moved.png returned HTTP 302 Found");
    // An unusable key drops the authorisation, not the call.
    const EnvVar bad_key("VORN_PRIVATE_KEY", "not a key");
    EXPECT_TRUE(fetch_url(origin + "/media/abc.png").has_value());
  }
  // Unsets the key for the rest of the test, so the requests below go out unsigned.
  const EnvVar no_key("VORN_PRIVATE_KEY", nullptr);
  // Unsigned: redirects are followed.
  EXPECT_EQ(fetch_url(origin + "/moved.png").value(), image);
  // The 401 under /media/ on the relay's own origin adds advice about the key, while the 404
  // outside it reports the bare status.
  const struct {
    std::string path;
    int code;
    std::string message;
  } cases[] = {
      {"/media/private.png", kInvalidParams,
       "fetch " + origin +
           "/media/private.png returned HTTP 401 Unauthorized \xE2\x80\x94 this relay requires "
           "authenticated media reads; set VORN_PRIVATE_KEY (and VORN_RELAY_URL) to a member identity"},
      {"/missing.png", kInvalidParams, "fetch " + origin + "/missing.png returned HTTP 404 Not Found"},
      {"/huge.png", kInvalidParams, "remote image too large: Content-Length 30000000 bytes (limit 20971520)"},
      {"/endless.png", kInvalidParams, "remote image exceeded 20971520 byte cap mid-stream"},
  };
  for (const auto& c : cases) {
    const auto r = fetch_url(origin + c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().text, c.message);
  }
  // Nothing listens on this port, so the connection itself fails. That is reported as an internal
  // error, whereas a bad status or an oversized body counts as invalid parameters.
  const testing::ClosedPort closed;
  const auto refused = fetch_url(closed.url("http") + "a.png");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, kInternalError);
  EXPECT_TRUE(refused.error().text.starts_with("fetch failed: http://127.0.0.1:")) << refused.error().text;
}

}  // namespace
}  // namespace vorn::dev_mcp::view_image
