#include "tarvel/vorn-connector-kit/redact.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/json/json.hpp"
#include "platform/json/write.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"

namespace vorn::sandbox_connector {

namespace text = vorn::platform::text;

namespace {

std::mutex& held_mutex() {
  static std::mutex m;
  return m;
}

Redactor& held() {
  static Redactor r;
  return r;
}

std::string json_escaped(std::string_view s) {
  std::string out;
  platform::json::append_string(out, s);
  return out.substr(1, out.size() - 2);
}

bool matches_at(std::string_view input, std::size_t at, std::string_view secret, bool any_case) {
  if (input.size() - at < secret.size()) return false;
  const std::string_view there = input.substr(at, secret.size());
  return any_case ? text::ascii::iequals(there, secret) : there == secret;
}

}  // namespace

void Redactor::add(std::string_view t, bool any_case) {
  if (t.empty()) return;
  const auto same = [&](const Entry& e) { return e.text == t && e.any_case == any_case; };
  if (std::ranges::none_of(entries_, same)) entries_.push_back({std::string(t), any_case});
  // Keep the longest first, so that no part of a longer secret is left by
  // a shorter one.
  std::ranges::stable_sort(entries_, [](const Entry& a, const Entry& b) { return a.text.size() > b.text.size(); });
}

void Redactor::add_secret(std::string_view secret) {
  add(secret, false);
  add(json_escaped(secret), false);
}

void Redactor::add_value(std::string_view value) {
  if (value.size() >= kShortestRedactedValue) add_secret(value);
}

void Redactor::add_agent(const AgentPayload& agent) {
  const std::string_view nsec = text::trim(agent.private_key_nsec);
  add_secret(agent.private_key_nsec);
  add(nsec, true);
  if (auto key = platform::nostr::SecretKey::from_nsec(nsec)) add(key->to_hex(), true);
  if (agent.auth_tag) {
    add_value(*agent.auth_tag);
    add_value(text::trim(*agent.auth_tag));
    // The signature is what makes the tag an attestation: it alone is
    // enough to hand the owner's grant to another key of the same pubkey.
    if (auto tag = platform::json::parse(text::trim(*agent.auth_tag)); tag && tag->is_array() && tag->size() == 4) {
      if (const auto& sig = (*tag)[3]; sig.is_string()) add_value(sig.get<std::string>());
    }
  }
  for (const auto& [_, v] : agent.env_vars) add_value(v);
  if (agent.launch) {
    for (const auto& [_, v] : agent.launch->env) add_value(v);
    for (const auto& [_, v] : agent.launch->policy_env) add_value(v);
  }
}

std::string Redactor::apply(std::string_view input) const {
  if (entries_.empty()) return std::string(input);
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size();) {
    const auto hit =
        std::ranges::find_if(entries_, [&](const Entry& e) { return matches_at(input, i, e.text, e.any_case); });
    if (hit != entries_.end()) {
      out += kRedacted;
      i += hit->text.size();
    } else {
      out += input[i++];
    }
  }
  return out;
}

void hold_secret(std::string_view secret) {
  std::lock_guard lock(held_mutex());
  held().add_secret(secret);
}

void hold_agent(const AgentPayload& agent) {
  std::lock_guard lock(held_mutex());
  held().add_agent(agent);
}

std::string redact(std::string_view t) {
  std::lock_guard lock(held_mutex());
  return held().apply(t);
}

Redactor held_secrets() {
  std::lock_guard lock(held_mutex());
  return held();
}

void forget_held_secrets() {
  std::lock_guard lock(held_mutex());
  held() = Redactor();
}

std::string quoted_body(std::string_view body) {
  // Redacted before the cut, which could otherwise leave the start of a
  // secret standing.
  const std::string valid = redact(text::to_valid_utf8(body));
  const std::string_view trimmed = text::trim(valid);
  if (trimmed.size() <= kMostQuotedBytes) return std::string(trimmed);
  return std::string(text::truncate_bytes(trimmed, kMostQuotedBytes)) + "\u2026 (" + std::to_string(trimmed.size()) +
         " bytes in all)";
}

void warn_line(std::string_view line) {
  std::string out = redact(line);
  out += '\n';
  std::string_view rest = out;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace vorn::sandbox_connector
