#pragma once
// The connection to the user's cluster: the kubeconfig of their choice, a
// PATH on which credential plugins are found when the host starts us with a
// minimal one, and a message that says when the plugin is what is missing.

#include <cstddef>
#include <optional>
#include <string>

#include "platform/kube/client.hpp"
#include "platform/result/result.hpp"
#include "tarvel/vorn-connector-kit/wait_notice.hpp"

namespace vorn::backend_kubernetes::client {

// The context as messages show it: its name, or "(current)".
std::string shown_context(const std::optional<std::string>& context);

// PATH for credential plugins: /opt/homebrew/bin, /usr/local/bin,
// $HOME/.local/bin (when HOME is set), then the old entries in order.
// Empty and relative entries are dropped: they would start a plugin from
// whatever directory the connector happens to run in. Returns nothing when
// PATH should stay as it is (HOME holds ':').
std::optional<std::string> plugin_path(const char* path, const char* home);
void prepend_plugin_path();

// The connection's credentials are held by the kit's redaction from the
// moment they are read (hold_credentials again after a token was renewed).
[[nodiscard]] vorn::Result<platform::kube::Client, std::string> connect(const std::optional<std::string>& context);

void hold_credentials(const platform::kube::Client& client);

// Lines for the cluster client's own waits (a slow API server, a credential
// plugin that takes its time), written as the deploy's waits are: the first
// after 5 s, then every 30 s, each wait timed from its start.
platform::kube::WaitReport wait_lines(sandbox_connector::NoticeSink sink);

// The most of a credential plugin's standard error shown in one run, after
// redaction; each line is cut at 4 KiB.
inline constexpr std::size_t kMostPluginStderrShown = std::size_t{16} << 10;

// Lines for the credential plugin's standard error, shown as kubectl shows
// them but through the run's redaction, with the connection's credentials
// and the plugin's answer added: the whole stream judged and redacted as
// one text (withheld whole when a secret stands in it where it cannot be
// cut out), then each line cut as a quoted peer text is, the lines past
// kMostPluginStderrShown counted in a last line ("… <n> more bytes of the
// credential plugin's standard error not shown").
platform::kube::PluginStderrSink plugin_stderr_lines(sandbox_connector::NoticeSink sink);

std::string explain(const std::optional<std::string>& context, const platform::kube::KubeError& error);

}  // namespace vorn::backend_kubernetes::client
