#include "tarvel/vorn-agent-voice/src/tts.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <span>

#include "platform/held/registry.hpp"
#include "platform/http/http.hpp"
#include "platform/http/status.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "platform/url/url.hpp"

namespace vorn::agent_voice::tts {

namespace http = platform::http;
namespace json = platform::json;
namespace text = platform::text;

namespace {

// Unset and not valid UTF-8 are the same: no setting.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The answer's Content-Length, within the limit on answers.
std::optional<std::uint64_t> declared_length(const http::Response& head) {
  const auto value = head.header("Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t n = 0;
  const auto* end = value->data() + value->size();
  if (std::from_chars(value->data(), end, n).ptr != end) return std::nullopt;
  return std::min(n, kMaxAnswerBytes);
}

}  // namespace

Settings read_settings() {
  Settings s;
  s.url = env_text("VORN_TTS_KX_URL").value_or(std::string(kDefaultUrl));
  s.model = env_text("VORN_TTS_KX_MODEL").value_or(std::string(kDefaultModel));
  s.token = env_text("VORN_TTS_KX_TOKEN");
  return s;
}

std::string request_body(std::string_view model, std::string_view input, const std::optional<CacheDirective>& cache) {
  json::OrderedJson body = json::OrderedJson::object();
  body["model"] = model;
  body["input"] = input;
  body["response_format"] = "wav";
  if (cache) {
    json::OrderedJson directive = json::OrderedJson::object();
    directive["mode"] = cache->mode;
    directive["ttl_seconds"] = cache->ttl_seconds;
    body["cache"] = std::move(directive);
  }
  return json::dump(body);
}

std::optional<VoiceError> check_token_transport(std::string_view url) {
  const auto parsed = platform::url::parse(url);
  const bool plain_http = parsed ? parsed->scheme == "http" : text::ascii::istarts_with(url, "http:");
  if (!plain_http || platform::url::is_plain_http_to_loopback(url)) return std::nullopt;
  // The host as parsed, or the URL as written when it has none we can vouch for.
  const bool named = parsed && parsed->host && url.find('\\') == std::string_view::npos;
  const std::string host = named ? *parsed->host : std::string(url);
  return VoiceError::configuration("VORN_TTS_KX_URL would send the bearer token unencrypted to " + host +
                                   ", which is not this machine; use https (plain http is accepted only for "
                                   "loopback hosts)");
}

vorn::Result<std::string, VoiceError> fetch_wav(std::string_view input, const std::optional<CacheDirective>& cache,
                                                std::chrono::milliseconds limit, std::function<bool()> stop_when) {
  const Settings settings = read_settings();
  if (!settings.token) return std::unexpected(VoiceError::configuration("VORN_TTS_KX_TOKEN is not set"));
  if (auto refused = check_token_transport(settings.url)) return std::unexpected(std::move(*refused));

  http::Request request;
  request.method = http::Method::Post;
  // Plain http goes to the loopback address the check judged, not to a
  // name the resolver could answer otherwise.
  request.url = platform::url::plain_http_loopback_url(settings.url).value_or(settings.url);
  request.headers.push_back({"Authorization", "Bearer " + *settings.token});
  // The speech service's own token, and its URL's credentials, go to it.
  request.allowed_secrets = platform::held::allowance_for(*settings.token);
  const auto own_url = platform::held::url_allowance(settings.url);
  request.allowed_secrets.insert(request.allowed_secrets.end(), own_url.begin(), own_url.end());
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = request_body(settings.model, input, cache);
  request.timeout = limit;
  request.connect_timeout = limit;
  request.max_body_bytes = kMaxAnswerBytes;
  request.max_error_body_bytes = 64 * 1024;
  request.stop_when = std::move(stop_when);
  // The body goes straight into one buffer of the declared size: growing a
  // string by doubling would hold a long answer one and a half times over.
  std::string body;
  bool sized = false;
  request.body_sink = [&body, &sized](const http::Response& head, std::string_view chunk) {
    if (!sized) {
      sized = true;
      body.reserve(declared_length(head).value_or(0));
    }
    body.append(chunk);
    return true;
  };
  // A client of its own, made and dropped with this one request.
  auto answer = http::request(request);

  if (!answer) {
    const http::HttpError& e = answer.error();
    const bool success_head = e.status >= 200 && e.status <= 299;
    if (success_head) return std::unexpected(VoiceError::tts("reading TTS response body: " + e.message()));
    if (e.status == 0) {
      return std::unexpected(VoiceError::tts("request to " + settings.url + " failed: " + e.message()));
    }
    // An error answer whose body could not be read: its status says enough.
    return std::unexpected(
        VoiceError::tts("KX TTS " + settings.url + " returned " + http::status_text(e.status) + ": "));
  }
  if (answer->status >= 200 && answer->status <= 299) return body;
  const std::string text = text::to_valid_utf8(body);
  return std::unexpected(VoiceError::tts("KX TTS " + settings.url + " returned " + http::status_text(answer->status) +
                                         ": " + std::string(text::trim(text))));
}

vorn::Result<pcm::WavTo48k, VoiceError> synth_speech(std::string_view input, const std::optional<CacheDirective>& cache,
                                                     std::chrono::milliseconds limit, std::function<bool()> stop_when) {
  auto wav = fetch_wav(input, cache, limit, std::move(stop_when));
  if (!wav) return std::unexpected(std::move(wav.error()));
  return pcm::WavTo48k::open(std::move(*wav));
}

vorn::Result<Samples, VoiceError> synth_inner(std::string_view input, const std::optional<CacheDirective>& cache,
                                              std::chrono::milliseconds limit) {
  auto wav = fetch_wav(input, cache, limit);
  if (!wav) return std::unexpected(std::move(wav.error()));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(wav->data());
  return pcm::wav_to_pcm48k_mono(std::span<const std::uint8_t>(bytes, wav->size()));
}

}  // namespace vorn::agent_voice::tts
