/*
 * Builds the readable text of a VoiceError from its kind and its own text.
 */
#include "tarvel/vorn-agent-voice/src/error.hpp"

namespace vorn::agent_voice {

std::string_view prefix(VoiceError::Kind kind) {
  using K = VoiceError::Kind;
  switch (kind) {
    case K::Connect:
      return "audio websocket connect failed: ";
    case K::Handshake:
      return "relay handshake failed: ";
    case K::JoinRejected:
      return "relay rejected join: ";
    case K::WebSocket:
      return "websocket error: ";
    case K::Opus:
      return "opus error: ";
    case K::Signing:
      return "nostr signing error: ";
    case K::WavInput:
      return "invalid wav input: ";
    case K::Resample:
      return "resample error: ";
    case K::Tts:
      return "tts request failed: ";
    case K::Configuration:
      return "configuration error: ";
  }
  // Reached only by a value outside the named kinds. With no default case, compilers can warn
  // about a kind added without a prefix.
  return "voice error: ";
}

// Kind Signing with the text "bad key" gives "nostr signing error: bad key".
std::string VoiceError::message() const { return std::string(prefix(kind_)) + text_; }

}  // namespace vorn::agent_voice
