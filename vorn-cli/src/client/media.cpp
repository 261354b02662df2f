/*
 * Moves media between the command line and the relay: it checks a local file and uploads it, or
 * turns a user's URL or hash into a media URL and downloads the bytes. Both directions sign a
 * short-lived Nostr event for the Authorization header, send through fetch, and run inside
 * with_retry_body, which signs again for each attempt. An upload is read and hashed once, before
 * the first attempt, and its answer is parsed into a blob descriptor. That descriptor can then be
 * written as JSON or as an imeta tag. Failures come back as CliError values, and their category
 * steers what happens next.
 */
#include "vorn-cli/src/client/media.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <sys/stat.h>

#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/encoding/key_forms.hpp"
#include "platform/held/registry.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/crypto.hpp"
#include "platform/nostr/relay_url.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/client/detail.hpp"
#include "vorn-cli/src/output.hpp"
#include "vorn-core/tenant.hpp"

namespace vorn::cli::client {

namespace json = platform::json;
namespace http = platform::http;
namespace nostr = platform::nostr;

// ---- descriptor ----

vorn::Result<BlobDescriptor, std::string> parse_blob_descriptor(std::string_view text) {
  // Members are read in a fixed order and the first one that fails ends the parse, so its message
  // is the one reported. The first five, url to uploaded, are required; dim, blurhash, thumb and
  // duration may be missing. upload_attempt turns the message into a decode failure.
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  const Json& v = *parsed;
  if (!v.is_object()) {
    return std::unexpected("invalid type: " + std::string(v.type_name()) + ", expected struct BlobDescriptor");
  }
  BlobDescriptor out;
  const auto fail = [](const json::JsonError& e) { return std::unexpected(e.message()); };
  if (auto r = json::get_string(v, "url"); r)
    out.url = std::move(*r);
  else
    return fail(r.error());
  if (auto r = json::get_string(v, "sha256"); r)
    out.sha256 = std::move(*r);
  else
    return fail(r.error());
  if (auto r = json::get_uint64(v, "size"); r)
    out.size = *r;
  else
    return fail(r.error());
  if (auto r = json::get_string(v, "type"); r)
    out.type = std::move(*r);
  else
    return fail(r.error());
  if (auto r = json::get_int64(v, "uploaded"); r)
    out.uploaded = *r;
  else
    return fail(r.error());
  if (auto r = json::get_optional_string(v, "dim"); r)
    out.dim = std::move(*r);
  else
    return fail(r.error());
  if (auto r = json::get_optional_string(v, "blurhash"); r)
    out.blurhash = std::move(*r);
  else
    return fail(r.error());
  if (auto r = json::get_optional_string(v, "thumb"); r)
    out.thumb = std::move(*r);
  else
    return fail(r.error());
  if (auto r = json::get_optional_number(v, "duration"); r)
    out.duration = *r;
  else
    return fail(r.error());
  return out;
}

// An optional member that is not set is left out instead of written as null. The others are
// written whatever they hold, so the output has the five members that parse_blob_descriptor
// requires.
json::OrderedJson blob_descriptor_json(const BlobDescriptor& blob) {
  json::OrderedJson out = json::OrderedJson::object();
  out["url"] = blob.url;
  out["sha256"] = blob.sha256;
  out["size"] = blob.size;
  out["type"] = blob.type;
  out["uploaded"] = blob.uploaded;
  if (blob.dim) out["dim"] = *blob.dim;
  if (blob.blurhash) out["blurhash"] = *blob.blurhash;
  if (blob.thumb) out["thumb"] = *blob.thumb;
  if (blob.duration) out["duration"] = *blob.duration;
  return out;
}

std::string blob_descriptor_to_json(const BlobDescriptor& blob) { return json::dump(blob_descriptor_json(blob)); }

// Gives the shortest decimal text that reads back as the same double, and without an exponent:
// 12.5 becomes "12.5", 3.0 becomes "3" and 1e21 is written out as 22 digits.
std::string format_duration_value(double seconds) {
  // Fixed notation can be long: the largest double has 309 digits, and the tiniest ones need over
  // 300 zeros after the point. 512 bytes hold either, so the fallback below is not needed for
  // finite values.
  std::array<char, 512> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), seconds, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(seconds);
  return std::string(buf.data(), end);
}

// After the tag's name, each element is one string with a key, a space and the value, such as
// "size 2048". The four required entries come first in a fixed order, and optional ones follow
// only when they are set.
nostr::Tag build_imeta_tag(const BlobDescriptor& blob) {
  nostr::Tag tag{"imeta", "url " + blob.url, "m " + blob.type, "x " + blob.sha256, "size " + std::to_string(blob.size)};
  if (blob.dim) tag.push_back("dim " + *blob.dim);
  if (blob.blurhash) tag.push_back("blurhash " + *blob.blurhash);
  if (blob.thumb) tag.push_back("thumb " + *blob.thumb);
  if (blob.duration) tag.push_back("duration " + format_duration_value(*blob.duration));
  return tag;
}

// ---- types and limits ----

std::optional<UploadLimits> upload_limits(std::string_view mime_type) {
  using std::chrono::seconds;
  // The type must match exactly, in lower case and without parameters. The image limit is 50 MiB
  // (50 * 1024 * 1024 = 52,428,800 bytes). A type not listed here yields nullopt, which
  // read_upload_file reports as unsupported, so a new type has to be added here before it can be
  // uploaded.
  if (mime_type == "image/jpeg" || mime_type == "image/webp" || mime_type == "image/png" || mime_type == "image/gif") {
    return UploadLimits{52'428'800, seconds(120), seconds(600)};
  }
  if (mime_type == "video/mp4") return UploadLimits{kMaxUploadBytes, seconds(600), seconds(3600)};
  return std::nullopt;
}

// ---- media URLs ----

bool is_lower_hex_sha256(std::string_view text) { return platform::encoding::is_lower_hex(text, 64); }

// Accepts 64 lower-case hex digits followed by nothing, by ".thumb.jpg", or by a dot and one to
// eight lower-case letters or digits. So ".png" passes, while ".PNG", a lone "." and ".tar.gz"
// fail. A slash, a percent sign or a question mark cannot get through, so the segment can be
// appended to a path as it is.
bool is_safe_media_path_segment(std::string_view text) {
  // The length test has to come first: substr(64) below throws on a text shorter than 64
  // characters.
  if (text.size() < 64 || !is_lower_hex_sha256(text.substr(0, 64))) return false;
  const std::string_view rest = text.substr(64);
  // The thumbnail suffix needs its own case, because its second dot and its ten characters would
  // both fail the extension rule below.
  if (rest.empty() || rest == ".thumb.jpg") return true;
  if (rest.front() != '.' || rest.size() < 2 || rest.size() > 9) return false;
  for (char c : rest.substr(1)) {
    if (!platform::text::ascii::is_lower(c) && !platform::text::ascii::is_digit(c)) return false;
  }
  return true;
}

namespace {

// What two URLs must share to count as the same server. The defaulted comparison looks at the
// three members as they are, so origin_of has to bring them to one form first.
struct Origin {
  std::string scheme;
  std::string host;
  std::uint32_t port = 0;
  bool operator==(const Origin&) const = default;
};

// Lowers the case of scheme and host and fills in the default port, so an https URL without a port
// equals one with port 443. A bare colon after the host counts as no port. Another scheme without
// a port keeps 0.
Origin origin_of(const boost::urls::url_view& u) {
  Origin o{platform::text::ascii::to_lower(u.scheme()), platform::text::ascii::to_lower(u.encoded_host()), 0};
  if (u.has_port() && !u.port().empty()) {
    o.port = u.port_number();
  } else if (o.scheme == "https") {
    o.port = 443;
  } else if (o.scheme == "http") {
    o.port = 80;
  }
  return o;
}

// A blob's hash is public: the relay's answers about it quote it whole.
void release_media_hash(std::string_view segment) { platform::held::accept_public_id(segment.substr(0, 64)); }

}  // namespace

// Takes either a full http or https URL, returned as typed apart from the trimming, or a bare
// segment that is joined to the relay's base URL. Either way the segment must pass
// is_safe_media_path_segment before its hash is released, since release_media_hash relies on 64
// characters being there.
Result<std::string> media_url_from_input(std::string_view base_url, std::string_view input) {
  const std::string_view trimmed = platform::text::trim(input);
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) {
    // The absolute URI grammar has no fragment, so a URL with a "#" part is refused here.
    auto media = boost::urls::parse_absolute_uri(trimmed);
    if (!media) return std::unexpected(CliError::user("invalid media URL: " + media.error().message()));
    // The path is checked in its encoded form, so a percent escape is not decoded but fails the
    // segment check.
    const std::string_view path = media->encoded_path();
    constexpr std::string_view kMediaPrefix = "/media/";
    if (!path.starts_with(kMediaPrefix)) {
      return std::unexpected(CliError::user("media URL must point at a /media/ path"));
    }
    if (!is_safe_media_path_segment(path.substr(kMediaPrefix.size()))) {
      return std::unexpected(CliError::user("media path must be sha256, sha256.ext, or sha256.thumb.jpg"));
    }
    auto base = boost::urls::parse_absolute_uri(base_url);
    if (!base) return std::unexpected(CliError::user("invalid relay URL: " + base.error().message()));
    // The download sends a signed authorisation, and the auth tag header if there is one, to this
    // URL. Comparing origins keeps both from going to another host, scheme or port.
    if (origin_of(*media) != origin_of(*base)) {
      return std::unexpected(CliError::user("refusing to sign media GET for a non-relay origin"));
    }
    release_media_hash(path.substr(kMediaPrefix.size()));
    return std::string(trimmed);
  }
  if (trimmed.find("://") != std::string_view::npos) {
    return std::unexpected(CliError::user("media URL must use http:// or https://"));
  }
  // Strips the prefix as often as it is repeated, 7 being the length of "/media/". A path copied
  // from a URL and a bare hash thus end up as the same segment.
  std::string_view segment = trimmed;
  while (segment.starts_with("/media/")) segment.remove_prefix(7);
  // Reached by blank input and by "/media/" alone, which get a message about the input as a whole
  // instead of one about its form.
  if (segment.empty()) return std::unexpected(CliError::user("media input must be a URL or sha256[.ext]"));
  if (!is_safe_media_path_segment(segment)) {
    return std::unexpected(CliError::user("media input must be sha256, sha256.ext, or sha256.thumb.jpg"));
  }
  release_media_hash(segment);
  return nostr::relay_endpoint(base_url, "/media/" + std::string(segment));
}

// ---- authorisations ----

Result<std::string> sign_blossom_event(const nostr::SecretKey& keys, std::vector<nostr::Tag> tags,
                                       std::string content) {
  // Shared last step of the upload and download authorisations. The signed event travels as JSON
  // in base64url after the word "Nostr", ready to be the header's value. The callers supply the
  // tags, including the expiration.
  nostr::UnsignedEvent event;
  event.kind = kBlossomKind;
  event.tags = std::move(tags);
  event.content = std::move(content);
  auto signed_event = nostr::sign(event, keys, platform::time::now_unix());
  if (!signed_event) return std::unexpected(signing_failure("signing failed", signed_event.error()));
  return "Nostr " + platform::encoding::base64url_encode(nostr::to_json(*signed_event));
}

Result<std::string> sign_blossom_upload(const nostr::SecretKey& keys, std::string_view sha256_hex,
                                        std::string_view mime_type, std::string_view base_url) {
  // The expiration tag holds an absolute time, so the lifetime is added to the current clock: an
  // image signed at 1,700,000,000 expires at 1,700,000,600, a video an hour after signing.
  const std::int64_t lifetime = mime_type.starts_with("video/") ? 3600 : 600;
  std::vector<nostr::Tag> tags{{"t", "upload"},
                               {"x", std::string(sha256_hex)},
                               {"expiration", std::to_string(platform::time::now_unix() + lifetime)}};
  // An upload whose base URL yields no authority is still signed, only without the server tag.
  // sign_blossom_get treats the same case as an error.
  const std::string authority = core::relay_url_authority(base_url);
  if (!authority.empty()) tags.push_back({"server", authority});
  return sign_blossom_event(keys, std::move(tags), "Upload file");
}

Result<std::string> sign_blossom_get(const nostr::SecretKey& keys, std::string_view media_url) {
  const std::string authority = core::relay_url_authority(media_url);
  if (authority.empty()) return std::unexpected(CliError::user("invalid media URL: " + std::string(media_url)));
  // The URL goes out beside this authorisation, not in it.
  if (platform::encoding::holds_key(media_url, keys.secret_bytes()))
    return std::unexpected(CliError::user(nostr::signing_key_refusal("the request's URL")));
  std::vector<nostr::Tag> tags{
      {"t", "get"}, {"expiration", std::to_string(platform::time::now_unix() + 600)}, {"server", authority}};
  return sign_blossom_event(keys, std::move(tags), "Get media");
}

// ---- upload ----

namespace {

// strerror may reuse its buffer on a later call, so the text is copied into a string at once.
std::string system_error(int err) { return std::strerror(err); }

// Owns one descriptor and closes it on every way out of read_upload_file. A copy would close the
// same descriptor twice, so it must not be copied.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads until `out` holds `want` bytes or the file ends.
bool read_up_to(int fd, std::string& out, std::size_t want, int& err) {
  // `want` is the total size of `out`, not the number of bytes to add, so a second call with a
  // larger value carries on where the first stopped. Each pass grows the buffer by at most 1 MiB,
  // reads into the new part and shrinks it to what arrived. A short read just leads to another
  // pass.
  while (out.size() < want) {
    const std::size_t before = out.size();
    const std::size_t chunk = std::min<std::size_t>(want - before, 1 << 20);
    out.resize(before + chunk);
    const ssize_t n = ::read(fd, out.data() + before, chunk);
    if (n < 0) {
      // Drops the unread part before the retry or the return, so `out` never holds bytes that did
      // not come from the file.
      out.resize(before);
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    out.resize(before + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return true;
}

std::string too_large(std::uint64_t size, std::uint64_t max) {
  return "file too large: " + std::to_string(size) + " bytes (max " + std::to_string(max) + ")";
}

}  // namespace

// The size limit is known after the first bytes, so the file is measured
// before the rest is read.
Result<UploadFile> read_upload_file(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(CliError::other("cannot access " + path + ": " + system_error(errno)));
  }
  // stat follows links, so a link to a regular file is accepted. Checking before the open matters
  // for a FIFO, where opening for reading would wait for a writer.
  if (!S_ISREG(st.st_mode)) return std::unexpected(CliError::user(path + " is not a file"));
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(CliError::other("failed to read " + path + ": " + system_error(errno)));
  auto content = std::make_shared<std::string>();
  int err = 0;
  // The type is detected from the content, not from the file's name. A file shorter than
  // kSniffBytes is no error: the read stops at its end.
  if (!read_up_to(file.fd, *content, kSniffBytes, err)) {
    return std::unexpected(CliError::other("failed to read " + path + ": " + system_error(err)));
  }
  std::string mime = detect_mime_type(*content);
  const auto limits = upload_limits(mime);
  if (!limits) return std::unexpected(CliError::user("unsupported file type: " + mime));
  if (static_cast<std::uint64_t>(st.st_size) > limits->max_bytes) {
    return std::unexpected(CliError::user(too_large(static_cast<std::uint64_t>(st.st_size), limits->max_bytes)));
  }
  // Continues after the sniffed bytes, which `content` already holds. The extra byte tells a file
  // that is exactly at the limit from one that is over it: for an image, 52,428,800 bytes pass and
  // a read that reaches 52,428,801 is refused.
  if (!read_up_to(file.fd, *content, limits->max_bytes + 1, err)) {
    return std::unexpected(CliError::other("failed to read " + path + ": " + system_error(err)));
  }
  if (content->size() > limits->max_bytes) {
    // The file grew after it was measured; only limit + 1 bytes were read.
    return std::unexpected(CliError::user(too_large(content->size(), limits->max_bytes)));
  }
  return UploadFile{std::move(content), std::move(mime), *limits};
}

namespace {

// One media request: a 2xx answer, or the relay error of any other status
// with the body as its text (empty when the body was lost; the store's
// answers are not searched for an error member; a redirect's target leads
// it), or the transport failure.
Result<http::Response> fetch(const http::Client& http, http::Request request) {
  // Set here for both directions; the bound on a successful body is left to the caller.
  request.max_error_body_bytes = kErrorAnswerMaxBytes;
  auto response = http.send(request);
  if (!response) {
    NetworkError network = NetworkError::from_http(std::move(response.error()));
    const int status = network.lost_body_status();
    // Without a status, or with a 2xx one, the loss stays a network error. With another status the
    // relay has already decided, so a 404 whose body was cut off is still reported as a 404.
    // upload_file needs that to move on to its second target.
    if (status == 0 || resp_was_success(status)) return std::unexpected(CliError::network(std::move(network)));
    // The clamp comes before the narrowing, which would otherwise wrap: 65,940 would turn into
    // 404.
    return std::unexpected(CliError::relay(static_cast<std::uint16_t>(std::clamp(status, 0, 65535)), ""));
  }
  if (!resp_was_success(response->status)) {
    return std::unexpected(CliError::relay(static_cast<std::uint16_t>(std::clamp(response->status, 0, 65535)),
                                           with_redirect_target(*response, cut_relay_error_text(response->body))));
  }
  return std::move(*response);
}

// One signed PUT. The authorisation is made here and not in upload_file, so an attempt that
// follows a wait gets a full lifetime again.
Result<BlobDescriptor> upload_attempt(const VornClient::Impl& impl, const UploadFile& file, const std::string& sha256,
                                      const std::string& url) {
  auto authorization = sign_blossom_upload(impl.keys, sha256, file.mime_type, impl.base_url);
  if (!authorization) return std::unexpected(std::move(authorization.error()));
  http::Request request;
  request.method = http::Method::Put;
  request.url = url;
  request.headers = {
      {"Authorization", std::move(*authorization)}, {"Content-Type", file.mime_type}, {"X-SHA-256", sha256}};
  if (impl.auth_tag_header) request.headers.push_back({"x-auth-tag", *impl.auth_tag_header});
  // Hands over the shared pointer, so repeated attempts use the one buffer that read_upload_file
  // filled.
  request.shared_body = file.content;
  request.timeout = file.limits.timeout;
  request.max_body_bytes = kDocumentMaxBytes;
  auto response = fetch(impl.http, std::move(request));
  if (!response) return std::unexpected(std::move(response.error()));
  auto blob = parse_blob_descriptor(response->body);
  // A 2xx answer that is not a descriptor becomes a network error and not a relay error, so
  // upload_file does not try the other target for it.
  if (!blob) return std::unexpected(CliError::network(NetworkError::decode_failure(url, std::move(blob.error()))));
  return std::move(*blob);
}

}  // namespace

Task<Result<BlobDescriptor>> VornClient::upload_file(std::string path) const {
  // The coroutine works through this local from here on and does not touch `this` after a wait.
  const auto impl = impl_;
  auto file = co_await run_on(impl->pool(), [&]() { return read_upload_file(path); });
  if (!file) co_return std::unexpected(std::move(file.error()));
  // Hashed once: the same digest goes into the signed x tag and the X-SHA-256 header of each
  // attempt at either target.
  const std::string sha256 = nostr::sha256_hex(*file->content);
  // Each target gets a retry loop of its own, so the attempts spent on the first do not count
  // against the second.
  for (const char* target : {"/upload", "/media/upload"}) {
    const std::string url = nostr::relay_endpoint(impl->base_url, target);
    auto blob = co_await with_retry_body<BlobDescriptor>(
        impl->pool(), [&](unsigned) { return upload_attempt(*impl, *file, sha256, url); });
    // Only a 404 or 405 from "/upload" leads on to "/media/upload". Success, another status or a
    // network failure is returned at once, and so is whatever the second target gives, which is
    // why the loop cannot run out.
    const bool try_next = !blob && std::string_view(target) == "/upload" &&
                          blob.error().category() == CliError::Category::Relay &&
                          (blob.error().status() == 404 || blob.error().status() == 405);
    if (!try_next) co_return blob;
  }
  unreachable("the second upload target is final");
}

// ---- download ----

Task<Result<std::string>> VornClient::download_media(std::string input) const {
  const auto impl = impl_;
  // Unusable input ends here, before a client is built or a request is sent.
  auto url = media_url_from_input(impl->base_url, input);
  if (!url) co_return std::unexpected(std::move(url.error()));
  http::ClientOptions options;
  options.timeout = std::chrono::seconds(120);
  options.connect_timeout = std::chrono::seconds(120);
  // A silent resend inside the HTTP client would escape the count in with_retry_body and repeat an
  // authorisation. With it off, each send is one attempt with its own signature.
  options.resend_on_closed_connection = false;
  const http::Client fetcher(options);
  co_return co_await with_retry_body<std::string>(impl->pool(), [&](unsigned) -> Result<std::string> {
    auto authorization = sign_blossom_get(impl->keys, *url);
    if (!authorization) return std::unexpected(std::move(authorization.error()));
    http::Request request;
    request.url = *url;
    request.headers.push_back({"Authorization", std::move(*authorization)});
    if (impl->auth_tag_header) request.headers.push_back({"x-auth-tag", *impl->auth_tag_header});
    // The same bound that upload_limits gives an MP4 video. The body is returned whole as one
    // string, so this also limits how much of it is held in memory.
    request.max_body_bytes = kMaxUploadBytes;
    auto response = fetch(fetcher, std::move(request));
    if (!response) return std::unexpected(std::move(response.error()));
    return std::move(response->body);
  });
}

}  // namespace vorn::cli::client
