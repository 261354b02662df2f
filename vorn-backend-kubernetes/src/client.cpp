/*
 * Opens the cluster connection and turns its waits, credential plugin output and failures into
 * lines for the user. connect runs the steps in a fixed order: widen PATH, read the kubeconfig,
 * attach the sinks, register the secrets for redaction, then create the client. When creation
 * fails, explain reads the kubeconfig again to see whether an uninstalled plugin is the cause. The
 * PATH set at the start is process-wide state that explain's lookup depends on.
 */
#include "vorn-backend-kubernetes/src/client.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/result/result.hpp"
#include "platform/text/text.hpp"
#include "tarvel/vorn-connector-kit/redact.hpp"

namespace vorn::backend_kubernetes::client {

namespace kube = vorn::platform::kube;
namespace fs = std::filesystem;

std::string shown_context(const std::optional<std::string>& context) { return context ? *context : "(current)"; }

kube::WaitReport wait_lines(sandbox_connector::NoticeSink sink) {
  // Shared, so copies of the returned callback work on the same notice. It is built before the
  // capture below moves sink away.
  auto notice = std::make_shared<sandbox_connector::WaitNotice>(sink);
  return [notice, sink = std::move(sink)](const std::string& what, std::chrono::seconds waited,
                                          std::chrono::seconds bound) {
    // Each wait is timed on its own, from its start.
    if (waited.count() == 0) {
      *notice = sandbox_connector::WaitNotice(sink);
      return;
    }
    notice->update(what, waited, bound);
  };
}

kube::PluginStderrSink plugin_stderr_lines(sandbox_connector::NoticeSink sink) {
  return [sink = std::move(sink)](const kube::PluginStderr& written) {
    // Fetched on each call and not when the sink is built, because connect builds the sink before
    // it registers the connection's secrets.
    sandbox_connector::Redactor secrets = sandbox_connector::held_secrets();
    for (const std::string& s : written.secrets) secrets.add_secret(s);
    // One text, as it was written: a secret the plugin wrapped over lines
    // is found across them.
    std::string stream;
    for (std::size_t i = 0; i < written.lines.size(); ++i) {
      if (i > 0) stream += '\n';
      stream += written.lines[i];
    }
    const std::vector<std::string> lines =
        sandbox_connector::quoted_lines(stream, secrets, sandbox_connector::kPluginStderr);
    std::size_t shown = 0;
    std::size_t i = 0;
    for (; i < lines.size(); ++i) {
      // Stops at the first line that does not fit, even if later ones would. After a line of 10000
      // bytes, shown is 10001 with its newline, so one of 7000 would reach 17001, past the limit
      // of 16384, and is counted in rest instead.
      if (shown + lines[i].size() > kMostPluginStderrShown) break;
      shown += lines[i].size() + 1;
      sink(lines[i]);
    }
    // What is not shown, counted as the plugin wrote it while its lines are
    // the lines shown (a secret over several lines makes them fewer).
    std::uint64_t rest = written.left_out;
    // Equal counts let index i name the same line in both lists, so original sizes can be used.
    // Otherwise the redacted sizes stand in.
    const bool as_written = lines.size() == written.lines.size();
    for (; i < lines.size(); ++i) rest += (as_written ? written.lines[i].size() : lines[i].size()) + 1;
    if (rest > 0) {
      sink("\u2026 " + std::to_string(rest) + " more bytes of the credential plugin's standard error not shown");
    }
  };
}

// Both arguments may be null. For a path of "/usr/bin::bin" the loop yields "/usr/bin", "" and
// "bin", and only the first passes the filter. An empty home gives the relative ".local/bin",
// which is filtered out as well.
std::optional<std::string> plugin_path(const char* path, const char* home) {
  std::vector<std::string> entries{"/opt/homebrew/bin", "/usr/local/bin"};
  if (home != nullptr) {
    // PATH has no way to escape a colon, so such a home would be split into two entries.
    if (std::string_view(home).find(':') != std::string_view::npos) return std::nullopt;
    entries.push_back((fs::path(home) / ".local/bin").string());
  }
  std::string_view old = path != nullptr ? path : "";
  while (true) {
    const auto colon = old.find(':');
    entries.emplace_back(old.substr(0, colon));
    // Must come before the prefix is removed: with no colon left, npos + 1 wraps to 0 and the loop
    // would not end.
    if (colon == std::string_view::npos) break;
    old.remove_prefix(colon + 1);
  }
  std::string out;
  for (const std::string& e : entries) {
    if (e.empty() || e.front() != '/') continue;
    if (!out.empty()) out += ':';
    out += e;
  }
  return out;
}

// Changes the environment of the whole process, which child processes inherit. Calling it again
// adds the same directories in front once more, without altering the lookup order.
void prepend_plugin_path() {
  if (auto path = plugin_path(std::getenv("PATH"), std::getenv("HOME"))) ::setenv("PATH", path->c_str(), 1);
}

vorn::Result<kube::Client, std::string> connect(const std::optional<std::string>& context) {
  prepend_plugin_path();
  const auto loader = [&](const std::string& text) {
    return std::unexpected("could not load kubeconfig for context " + shown_context(context) + ": " + text);
  };
  auto config = kube::load_default();
  if (!config) return loader(config.error().text);
  auto connection = kube::client_config(*config, context);
  if (!connection) return loader(connection.error().message());
  connection->on_wait = wait_lines([](const std::string& line) { sandbox_connector::warn_line(line); });
  connection->on_plugin_stderr = plugin_stderr_lines(sandbox_connector::notice_to_stderr);
  // Held before anything is sent, so that no text of a refusal shows them.
  for (const std::string* c : {&connection->token, &connection->password, &connection->client_key_pem}) {
    sandbox_connector::hold_secret(*c);
  }
  // Moves the connection's strings out, so they have to be registered with the redaction before
  // this point.
  auto made = kube::Client::create(std::move(*connection));
  if (!made) return std::unexpected(explain(context, made.error()));
  // Registers what the client itself now holds, which need not be just the three fields taken from
  // the connection.
  hold_credentials(*made);
  // Moves the client out of its result, since create and connect return different error types.
  return std::move(*made);
}

void hold_credentials(const kube::Client& client) {
  for (const auto& c : client.credentials()) sandbox_connector::hold_secret(c);
}

namespace {

bool regular_file(const fs::path& p) {
  // The error code overload makes a path that cannot be examined count as not a regular file
  // instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The plugin the context's user names, when it has one.
std::optional<std::pair<std::string, fs::path>> plugin_of(const std::optional<std::string>& context) {
  // Loaded afresh, as explain is given only the context name. Each gap on the way from context to
  // user to command ends in nullopt, which makes explain fall back to its generic message.
  auto config = kube::load_default();
  if (!config) return std::nullopt;
  const std::string name = context ? *context : config->current_context;
  if (name.empty()) return std::nullopt;
  const auto ctx = config->contexts.find(name);
  if (ctx == config->contexts.end() || ctx->second.user.empty()) return std::nullopt;
  const auto user = config->users.find(ctx->second.user);
  if (user == config->users.end() || !user->second.exec || user->second.exec->command.empty()) return std::nullopt;
  return std::pair{user->second.exec->command, user->second.origin};
}

bool on_path(const std::string& command) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // Empty entries are skipped, since joining one with the command would look in the current
    // directory.
    if (!dir.empty() && regular_file(fs::path(dir) / command)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::string explain(const std::optional<std::string>& context, const kube::KubeError& error) {
  const std::string generic =
      "could not connect to the cluster using kubeconfig context " + shown_context(context) + ": " + error.message();
  const auto plugin = plugin_of(context);
  if (!plugin) return generic;
  const auto& [command, origin] = *plugin;
  // A path is relative to the kubeconfig that names it, as the client runs it.
  const bool found =
      command.find('/') != std::string::npos ? regular_file(kube::resolve(origin, command)) : on_path(command);
  // The plugin exists, so the failure lies elsewhere and the client's own error is what helps.
  // Only a plugin that was not found replaces that text with the install advice.
  if (found) return generic;
  return "kubeconfig context " + shown_context(context) + " authenticates with the credential plugin " +
         platform::text::quoted(command) +
         ", which is not on PATH. Install it or add its directory to PATH, then try again.";
}

}  // namespace vorn::backend_kubernetes::client
