/*
 * Turns an image source (a file path, an http(s) URL or a data: URL) into a tool answer holding a
 * short text note and the image in base64. The source is classified first, its bytes are loaded
 * under a size cap, and prepare() then passes them through or shrinks them to fit the edge and
 * output limits. The tool handler sends web fetches to a small thread pool and does the rest,
 * decoding included, on its own thread. A fetch of the configured relay's media may carry a signed
 * authorization header, and the origin checks for that run before the key is even read.
 */
#include "vorn-dev-mcp/src/view_image/view_image.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "platform/async/blocking.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/http/http.hpp"
#include "platform/http/status.hpp"
#include "platform/log/log.hpp"
#include "platform/media/image.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "vorn-cli/src/client/media.hpp"
#include "vorn-core/tenant.hpp"
#include "vorn-dev-mcp/src/lib/session.hpp"
#include "vorn-dev-mcp/src/read_file/paths.hpp"

namespace vorn::dev_mcp::view_image {

namespace {

namespace media = platform::media;
namespace nostr = platform::nostr;
namespace http = platform::http;
namespace text = platform::text;
namespace ascii = platform::text::ascii;

constexpr std::string_view kTarget = "vorn_dev_mcp::view_image";
// These names must agree with the schema's properties and with the names used in read_params.
constexpr std::string_view kFields[] = {"source", "max_dim", "workdir"};
constexpr int kJpegQuality = 85;
constexpr float kRetryFactor = 0.75f;

// The bounds given for max_dim are those of a 32-bit unsigned integer, not the useful range.
// Values outside the useful range are accepted and clamped later by edge_target.
constexpr std::string_view kSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "ViewImageParams",
  "type": "object",
  "properties": {
    "source": {
      "description": "Image source: an absolute or workspace-relative file path,\nan `http://` / `https://` URL, or a `data:image/<type>;base64,...` URL.",
      "type": "string"
    },
    "max_dim": {
      "description": "Optional longest-edge cap in pixels. Clamped to [64, 2048].\nDefaults to 1568, which fits Anthropic's recommended budget and\nOpenAI's high-detail tile size.",
      "type": ["integer", "null"],
      "minimum": 0,
      "maximum": 4294967295,
      "default": null
    },
    "workdir": {
      "description": "Workspace root for relative path resolution. Ignored for URL sources.\nDefaults to the server's cwd.",
      "type": ["string", "null"],
      "default": null
    }
  },
  "required": ["source"]
})";

// Used for problems tied to the request, such as a bad source, an oversized image or an HTTP
// refusal. internal() is for fetches that break down in transport.
ToolError invalid(std::string message) { return ToolError{kInvalidParams, std::move(message)}; }
ToolError internal(std::string message) { return ToolError{kInternalError, std::move(message)}; }

// Tells an unset variable (nothing) from an empty one (an empty string). The value is copied
// because a later change to the environment may invalidate getenv's pointer.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The port a URL names, or its scheme's default; nothing when neither.
std::optional<std::uint16_t> port_or_default(const boost::urls::url_view& u) {
  if (u.has_port()) return u.port_number();
  const std::string scheme = ascii::to_lower(u.scheme());
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

// The scheme a relay's media are served with: its WebSocket scheme's HTTP
// counterpart.
std::string http_scheme_of(std::string_view scheme) {
  std::string s = ascii::to_lower(scheme);
  if (s == "ws") return "http";
  if (s == "wss") return "https";
  return s;
}

// Exactly one frame: a second image descriptor in a GIF, or the animation
// flag of a WebP's VP8X header, is an animation.
bool is_animated(std::string_view b, media::ImageFormat format) {
  // A WebP file starts with a 12-byte RIFF header, then a four-byte chunk name and a four-byte
  // chunk size, which puts the VP8X flags at byte 20. The length test comes first because it
  // guards both the substr and the index.
  if (format == media::ImageFormat::webp)
    return b.size() >= 21 && b.substr(12, 4) == "VP8X" && (static_cast<unsigned char>(b[20]) & 2) != 0;
  if (format == media::ImageFormat::gif) return media::gif_layout(b).images > 1;
  return false;
}

struct Encoded {
  std::string bytes;
  std::string mime_type;
  std::uint32_t width = 0, height = 0;
};

// Scales the longer side to edge and the other in proportion, rounding down: 4000 by 3000 with
// edge 1568 becomes 1568 by 1176. The products are formed in 64 bits, as two 32-bit factors can
// overflow. Neither side of the image may be 0, which prepare() rules out from the header.
vorn::Result<Encoded, std::string> encode_resized(const media::Image& image, std::uint32_t edge) {
  std::uint64_t w, h;
  if (image.width >= image.height) {
    w = edge;
    h = static_cast<std::uint64_t>(image.height) * edge / image.width;
  } else {
    h = edge;
    w = static_cast<std::uint64_t>(image.width) * edge / image.height;
  }
  // Very narrow images would round down to nothing: 1 by 10000 with edge 1568 gives a width of 0,
  // raised here to 1.
  w = std::max<std::uint64_t>(w, 1);
  h = std::max<std::uint64_t>(h, 1);
  const media::Image resized =
      media::resize_lanczos3(image, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  Encoded out{{}, {}, resized.width, resized.height};
  // JPEG cannot hold transparency, so an image with alpha goes to PNG, whatever format it came in.
  if (!resized.alpha) {
    auto jpeg = media::encode_jpeg(resized, kJpegQuality);
    if (!jpeg) return std::unexpected("jpeg encode failed: " + jpeg.error());
    out.bytes = std::move(*jpeg);
    out.mime_type = "image/jpeg";
  } else {
    auto png = media::encode_png(resized);
    if (!png) return std::unexpected("png encode failed: " + png.error());
    out.bytes = std::move(*png);
    out.mime_type = "image/png";
  }
  return out;
}

// The two bytes are the UTF-8 multiplication sign.
std::string dims(std::uint32_t w, std::uint32_t h) { return std::to_string(w) + "\xC3\x97" + std::to_string(h); }

// On success label holds the resolved path, made valid UTF-8 for display. The file itself is
// opened through the unconverted path, so names that are not UTF-8 still work.
vorn::Result<std::string, ToolError> read_image_file(const std::filesystem::path& base, std::string_view source,
                                                     std::string& label) {
  auto resolved = resolve_path(base, source);
  if (!resolved) return std::unexpected(invalid(resolved.error()));
  const std::string path = text::to_valid_utf8(resolved->string());
  label = path;
  auto bytes = read_regular_file(*resolved, kMaxSourceBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The size is checked again on what was actually read, because a file can grow after its size
  // has been looked at.
  if (bytes->size() > kMaxSourceBytes)
    return std::unexpected(
        invalid("file " + path + " grew past " + std::to_string(kMaxSourceBytes) + " byte cap during read"));
  return std::move(*bytes);
}

// Fetches run on their own threads so that the server's one thread keeps
// answering other requests meanwhile.
boost::asio::thread_pool& fetch_pool() {
  // Created at the first fetch and shared by all calls. With two threads, a third simultaneous
  // fetch waits until one of them is free.
  static boost::asio::thread_pool pool(2);
  return pool;
}

// The text block comes first and reads, for example, "800×600, 12.0 KiB (image/png from
// data:URL)".
CallResult image_result(const PreparedImage& image, const std::string& label) {
  CallResult result;
  result.content.push_back(TextContent{image.note + " (" + image.mime_type + " from " + label + ")"});
  result.content.push_back(ImageContent{platform::encoding::base64_encode(image.bytes), image.mime_type});
  return result;
}

enum class SourceKind { data_url, http, file };

vorn::Result<SourceKind, ToolError> kind_of(std::string_view source) {
  if (source.size() >= 5 && source.starts_with("data:")) return SourceKind::data_url;
  if (source.starts_with("http://") || source.starts_with("https://")) return SourceKind::http;
  if (source.find("://") != std::string_view::npos)
    return std::unexpected(invalid("unsupported URL scheme in `source`: " + std::string(source)));
  return SourceKind::file;
}

vorn::Result<std::string, ToolError> load_data_url(std::string_view source) {
  auto bytes = decode_data_url(source);
  if (!bytes) return std::unexpected(invalid(bytes.error()));
  // The payload length was already limited before decoding; this is the exact check on the decoded
  // bytes.
  if (bytes->size() > kMaxSourceBytes)
    return std::unexpected(invalid("data: URL decoded to " + std::to_string(bytes->size()) + " bytes (limit " +
                                   std::to_string(kMaxSourceBytes) + " bytes)"));
  return std::move(*bytes);
}

vorn::Result<CallResult, ToolError> finish(std::string bytes, std::uint32_t target, const std::string& label) {
  auto prepared = prepare(std::move(bytes), target);
  if (!prepared) return std::unexpected(invalid(prepared.error()));
  return image_result(*prepared, label);
}

// Web sources take their own path here only so that the fetch can leave this thread; run() would
// make the same fetch while blocking. Both paths end in finish(), so limits and wording agree.
platform::async::awaitable<ToolAnswer> handle(ToolCall& call) {
  auto params = read_params(call);
  if (!params) co_return unreadable_arguments(params.error());
  const std::string source(text::trim(params->source));
  auto kind = kind_of(source);
  if (!kind) co_return kind.error();
  vorn::Result<CallResult, ToolError> result;
  if (*kind == SourceKind::http) {
    const std::uint32_t target = edge_target(params->max_dim);
    // By reference: the text lives in this frame until the fetch is back
    // (GCC 12 destroys by-value captures of such lambdas twice).
    auto body = co_await platform::async::run_blocking(fetch_pool(), [&source] { return fetch_url(source); });
    if (!body) co_return body.error();
    result = finish(std::move(*body), target, source);
  } else {
    result = run(call.state->working_directory(), *params);
  }
  if (!result) co_return result.error();
  co_return std::move(*result);
}

}  // namespace

// The results of the single reads are not looked at. Whether they succeeded is learned from
// finish(), so p must not be used before that.
vorn::Result<ViewImageParams, ParamError> read_params(const ToolCall& call) {
  ArgReader reader(call, kFields);
  ViewImageParams p;
  reader.read("source", p.source);
  reader.read("max_dim", p.max_dim);
  reader.read("workdir", p.workdir);
  return reader.finish(std::move(p));
}

// Out-of-range values are clamped, not refused: 0 gives kMinEdge. Only an absent value selects the
// default.
std::uint32_t edge_target(std::optional<std::uint32_t> max_dim) {
  return max_dim ? std::clamp(*max_dim, kMinEdge, kMaxEdge) : kDefaultEdge;
}

// 1023 gives "1023 B" and 1536 gives "1.5 KiB". The unit is chosen before rounding, so 1048575
// shows as "1024.0 KiB".
std::string human_bytes(std::uint64_t n) {
  char buf[64];
  if (n >= 1048576) {
    std::snprintf(buf, sizeof buf, "%.2f MiB", static_cast<double>(n) / 1048576.0);
  } else if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(n) / 1024.0);
  }
  return buf;
}

// Returns only the decoded bytes. The declared type must begin with "image/" but is not passed on;
// prepare() works out the real format from the bytes.
vorn::Result<std::string, std::string> decode_data_url(std::string_view url) {
  if (url.size() <= 4 || !url.starts_with("data:")) return std::unexpected("not a data: URL");
  const std::string_view rest = url.substr(5);
  const auto comma = rest.find(',');
  if (comma == std::string_view::npos) return std::unexpected("malformed data: URL (no comma)");
  std::string_view media_part = rest.substr(0, comma);
  std::string_view payload = rest.substr(comma + 1);
  const auto semi = media_part.find(';');
  // Without a semicolon semi is npos, and substr then yields the whole media part. The length test
  // below refuses a bare "image/".
  const std::string_view type = media_part.substr(0, semi);
  if (type.size() <= 6 || !type.starts_with("image/"))
    return std::unexpected("data: URL is not an image (got `" + std::string(type) + "`)");
  bool base64 = false;
  // Looks for base64 among the parameters in any position and letter case. For
  // "image/png;name=a;BASE64" the first round sees "name=a" and the second "BASE64". With no
  // parameters the view is empty and the loop ends after one round.
  for (std::string_view params = semi == std::string_view::npos ? std::string_view() : media_part.substr(semi + 1);;) {
    const auto next = params.find(';');
    if (ascii::to_lower(params.substr(0, next)) == "base64") base64 = true;
    if (next == std::string_view::npos) break;
    params.remove_prefix(next + 1);
  }
  if (!base64)
    return std::unexpected("data: URL must be base64-encoded (non-base64 / percent-encoded forms are not supported)");
  payload = text::trim(payload);
  // Checked before decoding, so an oversized payload costs no decoding work or memory.
  if (payload.size() > kMaxDataUrlChars)
    return std::unexpected("data: URL payload is " + std::to_string(payload.size()) + " base64 chars (limit ~" +
                           std::to_string(kMaxDataUrlChars) + " = " + std::to_string(kMaxSourceBytes) + " raw bytes)");
  auto bytes = platform::encoding::base64_decode_to_string(payload);
  if (!bytes) return std::unexpected("data: URL base64 decode failed: " + bytes.error().message());
  return std::move(*bytes);
}

// The cheap checks on format, animation and header size come first, and pixels are decoded only
// when the image has to be re-encoded. Failures come back as plain text, which finish() turns into
// an invalid-parameters error.
vorn::Result<PreparedImage, std::string> prepare(std::string bytes, std::uint32_t target) {
  if (bytes.empty()) return std::unexpected("empty image payload");
  const auto format = media::image_format_of(bytes);
  if (!format) return std::unexpected("unsupported image format (recognised: png, jpeg, gif, webp)");
  if (is_animated(bytes, *format)) return std::unexpected("animated images not supported; provide a still frame");
  const auto size = media::read_image_size(bytes, *format);
  if (!size) return std::unexpected("image header read failed: " + size.error());
  if (size->width == 0 || size->height == 0)
    return std::unexpected("image dimensions unreadable: " + dims(size->width, size->height));
  // Multiplied in 64 bits: 65536 by 65536 would wrap to 0 in 32 bits and slip under the limit.
  const std::uint64_t pixels = static_cast<std::uint64_t>(size->width) * size->height;
  if (pixels > kMaxPixels)
    return std::unexpected("image is " + dims(size->width, size->height) + " = " + std::to_string(pixels) +
                           " pixels (limit " + std::to_string(kMaxPixels) + " pixels)");
  const std::uint32_t longer = std::max(size->width, size->height);
  // Both conditions must hold, since an image can be small in pixels and still too many bytes. The
  // original bytes are returned untouched here, so a still GIF or WebP keeps its format.
  if (bytes.size() <= kMaxOutputBytes && longer <= target) {
    PreparedImage out;
    out.note = dims(size->width, size->height) + ", " + human_bytes(bytes.size());
    out.mime_type = std::string(media::mime_type_of(*format));
    out.bytes = std::move(bytes);
    return out;
  }
  const auto image = media::decode_image(bytes, *format, kDecodeMemoryLimit);
  if (!image) return std::unexpected("image decode failed: " + image.error());
  // Never above the image's own longer side, so this first pass does not enlarge. An 800-pixel
  // image that is merely too heavy is re-encoded at 800.
  std::uint32_t edge = std::min(target, longer);
  auto encoded = encode_resized(*image, edge);
  if (!encoded) return std::unexpected(encoded.error());
  if (encoded->bytes.size() > kMaxOutputBytes) {
    // One retry at three quarters of the edge, for example 1568 to 1176, but not below kMinEdge.
    // It starts again from the decoded original, so the losses of the first resize and encoding do
    // not add up.
    edge = std::max(kMinEdge, static_cast<std::uint32_t>(static_cast<float>(edge) * kRetryFactor));
    encoded = encode_resized(*image, edge);
    if (!encoded) return std::unexpected(encoded.error());
    if (encoded->bytes.size() > kMaxOutputBytes)
      return std::unexpected("image still " + human_bytes(encoded->bytes.size()) + " after resize; max allowed is " +
                             human_bytes(kMaxOutputBytes));
  }
  PreparedImage out;
  // Names the new and the original size, as in "1568×1176, 300.0 KiB (resized from 4000×3000)", so
  // the reader can tell that the pixels are not the source's own.
  out.note = dims(encoded->width, encoded->height) + ", " + human_bytes(encoded->bytes.size()) + " (resized from " +
             dims(size->width, size->height) + ")";
  out.mime_type = std::move(encoded->mime_type);
  out.bytes = std::move(encoded->bytes);
  return out;
}

// The expiration tag is an absolute Unix time, kAuthLifetimeSecs from now, so a value must be made
// for each fetch and not kept. The server tag names the authority the read is meant for.
vorn::Result<std::string, std::string> sign_media_get_auth(const nostr::SecretKey& keys, std::string_view authority) {
  std::vector<nostr::Tag> tags{{"t", "get"},
                               {"expiration", std::to_string(platform::time::now_unix() + kAuthLifetimeSecs)},
                               {"server", std::string(authority)}};
  auto value = cli::client::sign_blossom_event(keys, std::move(tags), "Get vorn-media");
  if (!value) return std::unexpected(value.error().message());
  return std::move(*value);
}

// An empty result means "fetch without authorization", not failure. A value is returned only if
// the URL lies under /media/ on the origin of VORN_RELAY_URL and VORN_PRIVATE_KEY holds a usable
// key.
std::optional<std::string> relay_media_get_auth(std::string_view image_url) {
  const auto relay_text = env("VORN_RELAY_URL");
  if (!relay_text) return std::nullopt;
  const auto relay = boost::urls::parse_absolute_uri(*relay_text);
  if (!relay) return std::nullopt;
  const auto image = boost::urls::parse_absolute_uri(image_url);
  if (!image) return std::nullopt;
  const std::string scheme = ascii::to_lower(image->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (!image->encoded_path().starts_with("/media/")) return std::nullopt;
  if (!image->has_authority() || !relay->has_authority() || image->encoded_host().empty() ||
      relay->encoded_host().empty())
    return std::nullopt;
  if (ascii::to_lower(image->encoded_host()) != ascii::to_lower(relay->encoded_host())) return std::nullopt;
  // Default ports are filled in first, so a wss relay without a port matches an https image URL
  // that spells out :443. The image side has a port by now, because its scheme is known to be http
  // or https; two missing ports cannot count as equal.
  if (port_or_default(*image) != port_or_default(*relay)) return std::nullopt;
  // The same origin, scheme included: a wss relay's key never travels over
  // plain http, even on the relay's own host and port.
  if (scheme != http_scheme_of(relay->scheme())) return std::nullopt;
  // Read only once the origin has matched, so fetching other sites neither touches the key nor
  // logs a warning about a bad one.
  const auto secret = env("VORN_PRIVATE_KEY");
  if (!secret) return std::nullopt;
  auto keys = nostr::SecretKey::parse(text::trim(*secret));
  if (!keys) {
    platform::log::warn(kTarget,
                        "VORN_PRIVATE_KEY invalid; fetching relay media unauthenticated: " + keys.error().message());
    return std::nullopt;
  }
  const std::string authority = core::relay_url_authority(image_url);
  if (authority.empty()) return std::nullopt;
  auto value = sign_media_get_auth(*keys, authority);
  if (!value) {
    platform::log::warn(kTarget, "media get auth signing failed; fetching unauthenticated: " + value.error());
    return std::nullopt;
  }
  return std::move(*value);
}

// Blocks until the transfer ends or times out, which is why the tool handler calls it on the fetch
// pool. On success the body comes from a 2xx answer and is within kMaxSourceBytes.
vorn::Result<std::string, ToolError> fetch_url(std::string_view url) {
  const std::string source(url);
  if (const auto parsed = boost::urls::parse_absolute_uri(url); !parsed || parsed->encoded_host().empty()) {
    const std::string why = parsed ? "empty host" : parsed.error().message();
    return std::unexpected(invalid("invalid URL: " + source + " (" + why + ")"));
  }
  // Settled before the request is built, because it decides both the headers and whether redirects
  // are followed.
  const std::optional<std::string> auth = relay_media_get_auth(url);
  http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = std::chrono::seconds(10);
  // The client serves this one request, so there is no later use for an idle connection.
  options.max_idle_handles = 0;
  http::Client client(options);
  http::Request request;
  request.url = source;
  // A signed request goes to the relay alone: it never follows a redirect.
  request.follow_redirects = !auth;
  if (auth) {
    request.headers.push_back({"Authorization", *auth});
    // Sent only along with the signature, so other hosts do not receive it. A blank value counts
    // as unset; any other is sent as it stands, untrimmed.
    if (const auto tag = env("VORN_AUTH_TAG"); tag && !text::trim(*tag).empty())
      request.headers.push_back({"x-auth-tag", *tag});
  }
  request.max_body_bytes = kMaxSourceBytes;
  // The body of a refusal is never read.
  std::string body;
  // Returning false stops the transfer. The send may then report an error although the server
  // answered properly, which the error branch below sorts out by status.
  request.body_sink = [&](const http::Response& head, std::string_view chunk) {
    if (head.status < 200 || head.status > 299) return false;
    body.append(chunk);
    return true;
  };
  int status = 0;
  auto response = client.send(request);
  if (response) {
    status = response->status;
  } else {
    // The order of these tests decides the message. A non-2xx status wins, so a 404 whose body was
    // turned away is reported as a 404. Next come the two size cases, told apart by whether a
    // length was declared, then a body lost after a good head, and last a request that got no
    // answer at all.
    const http::HttpError& e = response.error();
    // A status means the head arrived and only the body was lost.
    if (e.status != 0 && (e.status < 200 || e.status > 299)) {
      status = e.status;
    } else if (e.kind == http::ErrorKind::TooLarge && e.declared_length) {
      return std::unexpected(invalid("remote image too large: Content-Length " + std::to_string(*e.declared_length) +
                                     " bytes (limit " + std::to_string(kMaxSourceBytes) + ")"));
    } else if (e.kind == http::ErrorKind::TooLarge) {
      return std::unexpected(
          invalid("remote image exceeded " + std::to_string(kMaxSourceBytes) + " byte cap mid-stream"));
    } else if (e.status != 0) {
      return std::unexpected(internal("fetch read failed: " + e.message()));
    } else {
      return std::unexpected(internal("fetch failed: " + source + " (" + e.message() + ")"));
    }
  }
  // This also catches a redirect answered to a signed request: as it is not followed, its 3xx
  // status ends here as an error.
  if (status < 200 || status > 299) {
    const std::string shown = std::to_string(status) + " " + std::string(http::reason_phrase(status));
    // The hint about credentials is given only when none were sent. After a signed request it
    // would mislead, since the key was already in use.
    if ((status == 401 || status == 403) && !auth)
      return std::unexpected(invalid("fetch " + source + " returned HTTP " + shown +
                                     " \xE2\x80\x94 this relay requires authenticated media reads; set "
                                     "VORN_PRIVATE_KEY (and VORN_RELAY_URL) to a member identity"));
    return std::unexpected(invalid("fetch " + source + " returned HTTP " + shown));
  }
  return body;
}

// Does the whole job synchronously, including a web fetch, so a caller that must stay responsive
// has to move web sources elsewhere, as handle() does.
vorn::Result<CallResult, ToolError> run(const std::filesystem::path& server_workdir, const ViewImageParams& params) {
  const std::uint32_t target = edge_target(params.max_dim);
  const std::string source(text::trim(params.source));
  auto kind = kind_of(source);
  if (!kind) return std::unexpected(kind.error());
  std::string label;
  vorn::Result<std::string, ToolError> bytes;
  switch (*kind) {
    case SourceKind::data_url:
      // A fixed label, because repeating the source would put the entire base64 payload into the
      // text block.
      label = "data:URL";
      bytes = load_data_url(source);
      break;
    case SourceKind::http:
      label = source;
      bytes = fetch_url(source);
      break;
    case SourceKind::file: {
      // The workdir parameter replaces the server's directory outright and matters only for files;
      // the other two kinds do not look at it.
      const std::filesystem::path base = params.workdir ? std::filesystem::path(*params.workdir) : server_workdir;
      bytes = read_image_file(base, source, label);
      break;
    }
  }
  if (!bytes) return std::unexpected(bytes.error());
  return finish(std::move(*bytes), target, label);
}

// The description repeats limits that the code takes from constants, such as the default edge, the
// JPEG quality and the size caps. Changing a constant means changing this text and the schema too,
// or callers are told the wrong figures.
const ToolSpec kTool{
    "view_image",
    "Load an image from a file path, http(s) URL, or data: URL and return it as an MCP image content block that "
    "multimodal LLMs (Anthropic, OpenAI-compatible, etc.) can see. Resizes to a longest-edge of 1568px by default "
    "(override with `max_dim`, range 64..=2048). Pass-through for already-small PNG/JPEG; transcodes oversize input "
    "to PNG (if alpha) or JPEG q85. Animated GIF/WebP rejected \xE2\x80\x94 provide a still frame. Hard cap 20 MiB "
    "source, ~4 MiB on the wire. Relative paths resolve under `workdir` (defaults to server cwd) and may not escape "
    "it.",
    kSchema, &handle};

}  // namespace vorn::dev_mcp::view_image
