/*
 * Holds the media functions to exact strings and numbers, so a changed message, key order or limit
 * fails here. The descriptor, tag, type, path and URL tests work on literals alone. The
 * authorisation tests sign with a fixed key and read the header back through decode_blossom. The
 * upload tests need real files: their fixture gives them a directory of their own and files that
 * are sparse past a short head, so limits of many megabytes can be reached without writing that
 * much data.
 */
#include "vorn-cli/src/client/media.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/encoding/base64.hpp"
#include "platform/json/json.hpp"

namespace vorn::cli::client {
namespace {

namespace nostr = platform::nostr;
namespace fs = std::filesystem;
using namespace std::string_view_literals;
using namespace std::string_literals;

// Has the shape of a lower-case SHA-256; the tests need the shape, not the digest of real content.
const std::string kSha(64, 'a');
constexpr std::string_view kPngMagic = "\x89PNG\r\n\x1A\n"sv;
// The sv suffix keeps the NUL bytes; built from a plain pointer, the view would end before the
// first byte. The literal is split after \x18 because a hex escape takes in every hex digit that
// follows, and the f of ftyp is one.
constexpr std::string_view kMp4Head =
    "\0\0\0\x18"
    "ftypisom\0\0\0\0"sv;

TEST(BlobDescriptorTest, ReadsRequiredAndOptionalKeys) {
  // The nip94 key is unknown to the descriptor: it must not make parsing fail, and it is gone when
  // the blob is written again below.
  auto full = parse_blob_descriptor(
      R"({"url":"u","sha256":"s","size":5,"type":"image/png","uploaded":1700000000,"dim":"2x3","blurhash":"b",)"
      R"("thumb":"t","duration":2.5,"nip94":[]})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->dim, "2x3");
  EXPECT_EQ(full->duration, 2.5);
  EXPECT_EQ(blob_descriptor_to_json(*full),
            R"({"url":"u","sha256":"s","size":5,"type":"image/png","uploaded":1700000000,"dim":"2x3",)"
            R"("blurhash":"b","thumb":"t","duration":2.5})");

  auto minimal = parse_blob_descriptor(R"({"url":"u","sha256":"s","size":5,"type":"image/png","uploaded":1})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(blob_descriptor_to_json(*minimal), R"({"url":"u","sha256":"s","size":5,"type":"image/png","uploaded":1})");
  // The tag name plus url, m, x and size make five; an absent optional value adds no empty entry.
  EXPECT_EQ(build_imeta_tag(*minimal).size(), 5u);
}

TEST(BlobDescriptorTest, RefusesMissingAndMisshapenKeys) {
  EXPECT_EQ(parse_blob_descriptor(R"({"sha256":"s","size":5,"type":"t","uploaded":1})").error(), "missing field `url`");
  EXPECT_EQ(parse_blob_descriptor(R"({"url":"u","sha256":"s","size":5,"type":"t"})").error(),
            "missing field `uploaded`");
  // The size is unsigned, so a negative number must be refused and not wrap round to a huge one.
  EXPECT_FALSE(parse_blob_descriptor(R"({"url":"u","sha256":"s","size":-5,"type":"t","uploaded":1})"));
  EXPECT_NE(parse_blob_descriptor(R"(["url"])").error().find("struct BlobDescriptor"), std::string::npos);
  EXPECT_FALSE(parse_blob_descriptor("<html>"));
}

TEST(ImetaTest, ValuesInOrderWithShortestDuration) {
  // The values are given by position, so they depend on the declared order of the fields. The 1 is
  // the uploaded time, which has no place in the tag.
  BlobDescriptor blob{"https://r/media/x.png", kSha, 1234, "image/png", 1, "640x480", "LKO2", "https://r/t.jpg", 3.0};
  EXPECT_EQ(build_imeta_tag(blob),
            (nostr::Tag{"imeta", "url https://r/media/x.png", "m image/png", "x " + kSha, "size 1234", "dim 640x480",
                        "blurhash LKO2", "thumb https://r/t.jpg", "duration 3"}));
  EXPECT_EQ(format_duration_value(3.0), "3");
  EXPECT_EQ(format_duration_value(2.5), "2.5");
  EXPECT_EQ(format_duration_value(0.1), "0.1");
  // Very large and very small values are where shortest-form printing usually turns to an
  // exponent; here the digits must be written out.
  EXPECT_EQ(format_duration_value(1e21), "1000000000000000000000");
  EXPECT_EQ(format_duration_value(0.000001), "0.000001");
}

TEST(MimeTest, DetectsByContentOnly) {
  struct Case {
    std::string head;
    const char* type;
  };
  // Heads with NUL bytes need the s suffix, which covers the whole joined literal. Without it the
  // QuickTime case would be cut to nothing and come out as application/octet-stream.
  const std::vector<Case> cases = {
      {std::string(kPngMagic) + "rest", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a..", "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {std::string(kMp4Head), "video/mp4"},
      {"\0\0\0\x18"
       "ftypqt  "s,
       "video/quicktime"},
      {"%PDF-1.7", "application/pdf"},
      {"plain text that says png", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(detect_mime_type(c.head), c.type);
  }
  // The image limit is 50 MiB (50 * 1,048,576) and the video limit 500 MiB, the same number as
  // kMaxUploadBytes.
  EXPECT_EQ(upload_limits("image/png")->max_bytes, 52'428'800u);
  EXPECT_EQ(upload_limits("image/gif")->timeout, std::chrono::seconds(120));
  EXPECT_EQ(upload_limits("video/mp4")->max_bytes, 524'288'000u);
  EXPECT_EQ(upload_limits("video/mp4")->auth_lifetime, std::chrono::seconds(3600));
  // Being recognised is not being accepted: detect_mime_type names this type above, yet it has no
  // limits.
  EXPECT_FALSE(upload_limits("video/quicktime"));
  EXPECT_FALSE(upload_limits("application/octet-stream"));
}

TEST(MediaPathTest, SafeSegments) {
  EXPECT_TRUE(is_lower_hex_sha256(kSha));
  EXPECT_FALSE(is_lower_hex_sha256(std::string(64, 'A')));
  EXPECT_FALSE(is_lower_hex_sha256(std::string(63, 'a')));
  // The extensions .a and .abcdefgh are the shortest and the longest allowed, one and eight
  // characters.
  for (const std::string& ok :
       {kSha, kSha + ".png", kSha + ".a", kSha + ".abcdefgh", kSha + ".thumb.jpg", kSha + ".mp4"}) {
    EXPECT_TRUE(is_safe_media_path_segment(ok)) << ok;
  }
  // Nine characters are one too many. The .thumb.png case shows that the double extension is one
  // fixed name and not a pattern, and the slash cases keep a segment from reaching another path.
  for (const std::string& bad :
       {kSha + ".", kSha + ".abcdefghi", kSha + ".PNG", kSha + ".thumb.png", kSha + "/x", kSha + "..png",
        std::string(64, 'A') + ".png", std::string("../") + kSha, kSha + ".p-g"}) {
    EXPECT_FALSE(is_safe_media_path_segment(bad)) << bad;
  }
}

TEST(MediaUrlTest, ResolvesArgumentsToRelayMediaUrls) {
  const std::string base = "https://relay.example";
  struct Case {
    std::string input;
    std::string url;
  };
  // White space round the input is dropped and repeated /media/ prefixes collapse. A full URL
  // comes back as typed, capitals and :443 included, although host case and the default port do
  // not count when its origin is compared.
  const std::vector<Case> ok = {
      {"/media/" + kSha + ".png", base + "/media/" + kSha + ".png"},
      {"  " + kSha + "\n", base + "/media/" + kSha},
      {"/media//media/" + kSha, base + "/media/" + kSha},
      {"https://relay.example/media/" + kSha + ".jpg", "https://relay.example/media/" + kSha + ".jpg"},
      {" https://RELAY.example:443/media/" + kSha + " ", "https://RELAY.example:443/media/" + kSha},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.input);
    auto url = media_url_from_input(base, c.input);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(*url, c.url);
  }
  // Slashes at the end of the base are removed before /media/ is joined on.
  EXPECT_EQ(*media_url_from_input("https://relay.example//", kSha), base + "/media/" + kSha);
}

TEST(MediaUrlTest, RefusesWhatItMustNotSign) {
  const std::string base = "https://relay.example";
  struct Case {
    std::string input;
    std::string message;
  };
  // The scheme must be in lower case, unlike the host. The last three cases differ from the base
  // in port, scheme and host in turn, and each difference alone makes another origin. A bare
  // segment and a full URL with a bad segment get different messages.
  const std::vector<Case> bad = {
      {"/media/" + std::string(64, 'A') + ".png", "media input must be sha256, sha256.ext, or sha256.thumb.jpg"},
      {"/media/", "media input must be a URL or sha256[.ext]"},
      {"   ", "media input must be a URL or sha256[.ext]"},
      {"ftp://relay.example/media/" + kSha, "media URL must use http:// or https://"},
      {"HTTPS://relay.example/media/" + kSha, "media URL must use http:// or https://"},
      {"https://relay.example/files/" + kSha, "media URL must point at a /media/ path"},
      {"https://relay.example/media/" + kSha + "/x", "media path must be sha256, sha256.ext, or sha256.thumb.jpg"},
      {"https://relay.example:8443/media/" + kSha, "refusing to sign media GET for a non-relay origin"},
      {"http://relay.example/media/" + kSha, "refusing to sign media GET for a non-relay origin"},
      {"https://evil.example/media/" + kSha, "refusing to sign media GET for a non-relay origin"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.input);
    auto url = media_url_from_input(base, c.input);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().category(), CliError::Category::User);
    EXPECT_EQ(url.error().message(), c.message);
  }
  // The input is a good URL here, so the error must come from the base. Only the start of the
  // message is fixed, as the rest gives the detail.
  auto bad_base = media_url_from_input("not a url", "https://relay.example/media/" + kSha);
  ASSERT_FALSE(bad_base);
  EXPECT_TRUE(bad_base.error().message().starts_with("invalid relay URL: "));
}

// Undoes the header step by step: prefix, Base64, JSON, event. The checks are EXPECT because the
// ASSERT macros work only in functions that return void.
nostr::Event decode_blossom(const std::string& header) {
  EXPECT_TRUE(header.starts_with("Nostr "));
  const std::string b64 = header.substr(6);
  // Plus and slash belong to the standard Base64 alphabet and the equals sign is padding; the
  // URL-safe unpadded form has none of them.
  EXPECT_EQ(b64.find_first_of("+/="), std::string::npos);
  auto bytes = platform::encoding::base64url_decode(b64);
  EXPECT_TRUE(bytes);
  auto event = nostr::event_from_json(std::string(bytes->begin(), bytes->end()));
  EXPECT_TRUE(event);
  return *event;
}

TEST(BlossomTest, UploadAndGetAuthorisations) {
  const auto key = *nostr::SecretKey::from_hex(std::string(64, '1'));
  auto upload = sign_blossom_upload(key, kSha, "video/mp4", "http://127.0.0.1:3000");
  ASSERT_TRUE(upload);
  const auto up = decode_blossom(*upload);
  EXPECT_EQ(up.kind, 24242u);
  EXPECT_EQ(up.content, "Upload file");
  ASSERT_EQ(up.tags.size(), 4u);
  EXPECT_EQ(up.tags[0], (nostr::Tag{"t", "upload"}));
  EXPECT_EQ(up.tags[1], (nostr::Tag{"x", kSha}));
  // The third tag holds the expiry. Measuring it from the event's own created_at keeps the clock
  // out of the test; 3600 seconds is the auth_lifetime of video/mp4, while the image below gets
  // 600.
  EXPECT_EQ(std::stoll(up.tags[2][1]) - up.created_at, 3600);
  // The server tag is the host without its scheme, and with the port when the URL names one that
  // is not the default.
  EXPECT_EQ(up.tags[3], (nostr::Tag{"server", "127.0.0.1:3000"}));
  EXPECT_TRUE(nostr::verify(up));

  const auto image = decode_blossom(*sign_blossom_upload(key, kSha, "image/png", "https://relay.example"));
  EXPECT_EQ(std::stoll(image.tags[2][1]) - image.created_at, 600);
  EXPECT_EQ(image.tags[3], (nostr::Tag{"server", "relay.example"}));
  EXPECT_EQ(decode_blossom(*sign_blossom_upload(key, kSha, "image/png", "")).tags.size(), 3u);

  // A read authorisation has no x tag, so the expiry moves up to index 1. The host is put in lower
  // case for the server tag.
  const auto get = decode_blossom(*sign_blossom_get(key, "https://Relay.Example:8443/media/" + kSha));
  EXPECT_EQ(get.content, "Get media");
  ASSERT_EQ(get.tags.size(), 3u);
  EXPECT_EQ(get.tags[0], (nostr::Tag{"t", "get"}));
  EXPECT_EQ(std::stoll(get.tags[1][1]) - get.created_at, 600);
  EXPECT_EQ(get.tags[2], (nostr::Tag{"server", "relay.example:8443"}));
  auto refused = sign_blossom_get(key, "no host");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid media URL: no host");
  // The URL goes out beside the authorisation: the key is not let out there.
  auto own = sign_blossom_get(key, "https://relay.example/media/" + key.to_nsec());
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().category(), CliError::Category::User);
  EXPECT_EQ(own.error().message(), nostr::signing_key_refusal("the request's URL"));
}

// The process id in the directory name keeps test processes running side by side out of each
// other's files. TearDown removes the directory with all that the test made in it.
class UploadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorn-upload-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that starts with `head` and is `size` bytes long (sparse past the head).
  std::string make(const std::string& name, std::string_view head, std::uint64_t size) {
    const auto path = (dir_ / name).string();
    {
      // The inner scope closes the stream, so the head is in the file before the size is changed.
      std::ofstream out(path, std::ios::binary);
      out.write(head.data(), static_cast<std::streamsize>(head.size()));
    }
    // Growing a file fills it with zero bytes; a size below the head's length would cut the head,
    // so callers pass at least that length.
    fs::resize_file(path, size);
    return path;
  }

  fs::path dir_;
};

TEST_F(UploadFileTest, TypeComesFromTheContentNotTheName) {
  auto png = read_upload_file(make("picture.txt", kPngMagic, 100));
  ASSERT_TRUE(png) << png.error().message();
  EXPECT_EQ(png->mime_type, "image/png");
  EXPECT_EQ(png->content->size(), 100u);

  auto text = read_upload_file(make("fake.png", "just text", 9));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().category(), CliError::Category::User);
  EXPECT_EQ(text.error().message(), "unsupported file type: application/octet-stream");

  // With no bytes to examine the type falls back to application/octet-stream, so an empty file is
  // refused for its type and not for its size.
  auto empty = read_upload_file(make("empty.png", "", 0));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "unsupported file type: application/octet-stream");
}

TEST_F(UploadFileTest, SizeLimitIsExactAndPerType) {
  // The limit is inclusive: 52,428,800 bytes pass and one byte more fails.
  EXPECT_TRUE(read_upload_file(make("limit.png", kPngMagic, 52'428'800)));
  auto over = read_upload_file(make("over.png", kPngMagic, 52'428'801));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "file too large: 52428801 bytes (max 52428800)");

  // At 60 MiB this is over the image limit but well within the video one, so the same size is
  // refused here and accepted for the clip below.
  auto big_png = read_upload_file(make("big.png", kPngMagic, 62'914'560));
  ASSERT_FALSE(big_png);
  EXPECT_EQ(big_png.error().message(), "file too large: 62914560 bytes (max 52428800)");

  auto video = read_upload_file(make("clip.mp4", kMp4Head, 62'914'560));
  ASSERT_TRUE(video) << video.error().message();
  EXPECT_EQ(video->mime_type, "video/mp4");
  EXPECT_EQ(video->limits.timeout, std::chrono::seconds(600));
}

TEST_F(UploadFileTest, HugeFileIsRefusedWithoutBeingRead) {
  // 1 TiB, sparse: reading it would take far longer than the test allows.
  auto huge = read_upload_file(make("huge.png", kPngMagic, 1ull << 40));
  // The message gives the full 2^40 bytes, a size that can only come from the file's metadata,
  // since reading stops at one byte past the limit.
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "file too large: 1099511627776 bytes (max 52428800)");
}

TEST_F(UploadFileTest, MissingAndNonRegularPaths) {
  // A path that cannot be looked up is category Other and carries the system's error text; a
  // directory exists but is the wrong kind of argument, hence User.
  const std::string missing = (dir_ / "missing.png").string();
  auto gone = read_upload_file(missing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().category(), CliError::Category::Other);
  EXPECT_EQ(gone.error().message(), "cannot access " + missing + ": No such file or directory");

  auto directory = read_upload_file(dir_.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().category(), CliError::Category::User);
  EXPECT_EQ(directory.error().message(), dir_.string() + " is not a file");
}

}  // namespace
}  // namespace vorn::cli::client
