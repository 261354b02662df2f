/*
 * Builds the shared connector errors, renders their texts and decides whether an agent could start
 * with the model provider its environment names. The factories fill only the field their kind
 * uses, and message() reads that same field back. refuse_unstartable_provider looks the provider
 * up in a fixed table and returns its refusals through ConnectorError::refused, so they get the
 * common prefix and ending.
 */
#include "tarvel/vorn-connector-kit/error.hpp"

#include <array>
#include <utility>

#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"

namespace vorn::sandbox_connector {
namespace {

namespace text = vorn::platform::text;

std::string lower_trimmed(std::string_view s) { return text::ascii::to_lower(text::trim(s)); }

struct ProviderRow {
  std::string_view provider;
  std::string_view key;  // empty: the provider needs none
};

// Names are compared after lower-casing, so a new row must be in lower case or it can never match.
// Aliases get rows of their own.
constexpr std::array<ProviderRow, 8> kProviders{{
    {"openai", "OPENAI_COMPAT_API_KEY"},
    {"openai-compat", "OPENAI_COMPAT_API_KEY"},
    {"anthropic", "ANTHROPIC_API_KEY"},
    {"openrouter", "OPENROUTER_API_KEY"},
    {"kelmix", "KELMIX_API_KEY"},
    {"databricks", ""},
    {"databricks_v2", ""},
    {"databricks-v2", ""},
}};

// A key made only of blanks counts as missing.
bool present_and_not_blank(const Env& env, std::string_view name) {
  const auto it = env.find(std::string(name));
  return it != env.end() && !text::trim(it->second).empty();
}

}  // namespace

ConnectorError ConnectorError::invalid_env_key(std::string name) {
  return ConnectorError{Kind::InvalidEnvKey, std::move(name), 0};
}
ConnectorError ConnectorError::forbidden_env_key() { return ConnectorError{Kind::ForbiddenEnvKey, {}, 0}; }
ConnectorError ConnectorError::env_too_large(std::uint64_t size) { return ConnectorError{Kind::EnvTooLarge, {}, size}; }
ConnectorError ConnectorError::substrate(std::string failure) {
  return ConnectorError{Kind::SubstrateFailure, std::move(failure), 0};
}
ConnectorError ConnectorError::refused(std::string reason) {
  return ConnectorError{Kind::Refused, std::move(reason), 0};
}

std::string ConnectorError::message() const {
  switch (kind) {
    case Kind::InvalidEnvKey:
      return "invalid env key " + text::quoted(text) + ": must match [A-Za-z_][A-Za-z0-9_]*";
    case Kind::ForbiddenEnvKey:
      return "forbidden env key VORN_ACP_NO_PRESENCE: suppressing presence is non-conforming";
    case Kind::EnvTooLarge:
      return "assembled env is " + std::to_string(size) + " bytes, exceeding the " + std::to_string(kEnvCapBytes) +
             "-byte cap";
    case Kind::SubstrateFailure:
      return "substrate error: " + text;
    case Kind::Refused:
      return "deploy refused: " + text + " \u2014 the agent would exit at startup";
  }
  // Reached only if kind holds a value outside the enumerators, since each case above returns.
  return text;
}

vorn::Result<void, ConnectorError> refuse_unstartable_provider(const Env& env,
                                                               const std::optional<std::string>& command) {
  // A missing or blank command skips this exemption, so the provider check applies to it. "
  // Vorn-Agent " is reduced to "vorn-agent" and is checked as well.
  if (command && !text::trim(*command).empty()) {
    const std::string agent = lower_trimmed(*command);
    if (agent != "vorn-agent" && agent != "wisp") return {};
  }
  const auto provider = env.find("VORN_AGENT_PROVIDER");
  if (provider == env.end() || text::trim(provider->second).empty()) {
    return std::unexpected(ConnectorError::refused("VORN_AGENT_PROVIDER is required"));
  }
  // This view points into env and keeps the user's capitals for the missing-key text; the
  // lower-cased copy serves the lookup and the unknown-provider text.
  const std::string_view given = text::trim(provider->second);
  const std::string wanted = text::ascii::to_lower(given);
  for (const ProviderRow& row : kProviders) {
    if (row.provider != wanted) continue;
    // The empty key must be tested first, otherwise a provider without one would be refused for
    // lacking a variable with no name.
    if (row.key.empty() || present_and_not_blank(env, row.key)) return {};
    return std::unexpected(
        ConnectorError::refused(std::string(row.key) + " is required for VORN_AGENT_PROVIDER=" + std::string(given)));
  }
  return std::unexpected(
      ConnectorError::refused("VORN_AGENT_PROVIDER=" + wanted + " is not a provider vorn-agent supports"));
}

}  // namespace vorn::sandbox_connector
