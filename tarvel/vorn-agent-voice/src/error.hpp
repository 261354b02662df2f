#pragma once
// The one error of the voice library: a kind and a text, shown as the
// kind's fixed prefix followed by the text.

#include <string>
#include <string_view>

namespace vorn::agent_voice {

class VoiceError {
 public:
  enum class Kind {
    Connect,
    Handshake,
    JoinRejected,
    WebSocket,
    Opus,
    Signing,
    WavInput,
    Resample,
    Tts,
    Configuration,
  };

  VoiceError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static VoiceError connect(std::string text) { return {Kind::Connect, std::move(text)}; }
  static VoiceError handshake(std::string text) { return {Kind::Handshake, std::move(text)}; }
  static VoiceError join_rejected(std::string text) { return {Kind::JoinRejected, std::move(text)}; }
  static VoiceError websocket(std::string text) { return {Kind::WebSocket, std::move(text)}; }
  static VoiceError opus(std::string text) { return {Kind::Opus, std::move(text)}; }
  static VoiceError signing(std::string text) { return {Kind::Signing, std::move(text)}; }
  static VoiceError wav_input(std::string text) { return {Kind::WavInput, std::move(text)}; }
  static VoiceError resample(std::string text) { return {Kind::Resample, std::move(text)}; }
  static VoiceError tts(std::string text) { return {Kind::Tts, std::move(text)}; }
  static VoiceError configuration(std::string text) { return {Kind::Configuration, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The text without the prefix.
  const std::string& text() const { return text_; }
  // "invalid wav input: missing fmt chunk", ...
  std::string message() const;

  bool operator==(const VoiceError&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

// "audio websocket connect failed: ", "relay handshake failed: ", ...
std::string_view prefix(VoiceError::Kind kind);

}  // namespace vorn::agent_voice
