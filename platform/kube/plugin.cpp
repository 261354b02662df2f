// The credential plugin's run: the ExecCredential exchange, its answer read
// within bounds and its standard error kept for the caller.

#include <array>
#include <span>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/async/block_on.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timeout.hpp"
#include "platform/json/json.hpp"
#include "platform/json/lenient.hpp"
#include "platform/kube/client.hpp"
#include "platform/kube/internal.hpp"
#include "platform/process/process.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

namespace vorn::platform::kube {
namespace {

namespace async = vorn::platform::async;
using detail::given_credentials;
using detail::kV1;
using detail::kV1beta1;
using detail::plugin_error;
using detail::q;
using detail::token_too_large;

// The most of a credential plugin's answer that is read: an ExecCredential
// holds a token or a certificate and key, a few kilobytes.
constexpr std::size_t kMaxPluginAnswerBytes = std::size_t{1} << 20;

struct PluginRun {
  enum class Failure { Start, Io, Late, TooLarge };
  struct Error {
    Failure kind;
    std::string text;
  };
  process::ExitStatus status;
  std::string out;
};

// The plugin's standard error as it arrives, cut into lines; past
// kMaxPluginStderrBytes only counted, so that a plugin writing without end
// neither stalls nor fills our memory. A line is kept whole or not at all.
class StderrLines {
 public:
  void add(std::string_view bytes) {
    while (!full_ && !bytes.empty()) {
      const std::size_t end = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, end);
      if (kept_ + partial_.size() + piece.size() > kMaxPluginStderrBytes) {
        full_ = true;
        left_out_ += partial_.size();
        partial_.clear();
        break;
      }
      partial_.append(piece);
      if (end == std::string_view::npos) return;
      kept_ += partial_.size() + 1;
      lines_.push_back(std::move(partial_));
      partial_.clear();
      bytes.remove_prefix(end + 1);
    }
    left_out_ += bytes.size();
  }

  PluginStderr take() {
    if (!partial_.empty()) lines_.push_back(std::move(partial_));
    PluginStderr out;
    out.lines = std::move(lines_);
    out.left_out = left_out_;
    return out;
  }

 private:
  std::vector<std::string> lines_;
  std::string partial_;
  std::size_t kept_ = 0;
  std::uint64_t left_out_ = 0;
  bool full_ = false;
};

// Runs the plugin to its end with its output: at most `limit` in all, and
// once it has exited, a moment for the rest of its output, so a process it
// left behind holding a pipe does not hold the deploy. An answer past
// kMaxPluginAnswerBytes ends the run at once: the plugin would wait for it
// to be read. With `err`, its standard error is read at the same time into
// `err`; else it is ours. Its whole process group is killed when we are
// done with it.
vorn::Result<PluginRun, PluginRun::Error> run_plugin(const process::SpawnOptions& options,
                                                     std::chrono::milliseconds limit, StderrLines* err,
                                                     const std::function<void(std::chrono::seconds)>& on_wait) {
  using Error = PluginRun::Error;
  using Failure = PluginRun::Failure;
  asio::io_context ctx;
  process::SpawnOptions spawn = options;
  spawn.stdout_mode = process::Stdio::Pipe;
  if (err != nullptr) spawn.stderr_mode = process::Stdio::Pipe;
  auto child = process::Child::spawn(ctx.get_executor(), spawn);
  if (!child) return std::unexpected(Error{Failure::Start, child.error().message()});
  auto out = std::move(*child->take_stdout());
  process::PipeReader errors;
  if (err != nullptr) errors = std::move(*child->take_stderr());
  bool out_open = true;
  bool err_open = errors.is_open();
  PluginRun run;
  const std::string too_large = "wrote more than " + std::to_string(kMaxPluginAnswerBytes) +
                                " bytes to its standard output, more than an ExecCredential may hold; it was stopped";
  std::array<char, 16384> buffer;
  // Set by the read that crossed the limit. The verdict is kept here, not
  // only in that read's result: when the plugin's exit is seen in the same
  // moment, the read loop is cancelled and its result is never looked at.
  bool over_limit = false;
  // One read's outcome: the bytes kept, the stream closed at its end or on a
  // failed read of the standard error (so that a plugin still writing there
  // is not left blocked), or the run's failure. True when there may be more.
  auto take = [&](bool from_out,
                  vorn::Result<std::optional<std::size_t>, process::ProcessError> n) -> vorn::Result<bool, Error> {
    if (!n && from_out) return std::unexpected(Error{Failure::Io, n.error().message()});
    if (!n || (*n && **n == 0)) {
      if (!n) errors.close();
      (from_out ? out_open : err_open) = false;
      return false;
    }
    if (!*n) return false;  // nothing there yet
    const std::string_view got(buffer.data(), **n);
    if (!from_out) {
      err->add(got);
      return true;
    }
    if (over_limit || run.out.size() + got.size() > kMaxPluginAnswerBytes) {
      over_limit = true;
      return std::unexpected(Error{Failure::TooLarge, too_large});
    }
    run.out.append(got);
    return true;
  };
  auto read_now = [&](bool from_out) {
    return (from_out ? out : errors).try_read_some(std::span(buffer.data(), buffer.size()));
  };
  // Both streams to their ends, one read per wake-up so that the time limit
  // is seen however fast the plugin writes.
  auto read_streams = [&]() -> async::awaitable<vorn::Result<void, Error>> {
    while (out_open || err_open) {
      auto ready = co_await async::select(async::when(out_open, out.wait_readable()),
                                          async::when(err_open, errors.wait_readable()));
      if (ready.index() > 1) co_return std::unexpected(Error{Failure::Io, "the read was cancelled"});
      const bool from_out = ready.index() == 0;
      auto& waited = from_out ? std::get<0>(ready) : std::get<1>(ready);
      auto taken = take(from_out, waited ? read_now(from_out) : std::unexpected(std::move(waited.error())));
      if (!taken) co_return std::unexpected(std::move(taken.error()));
    }
    co_return vorn::Result<void, Error>{};
  };
  // Once the plugin has exited, all it wrote is in the pipes: read whole
  // without waiting, however long a loaded machine takes over it, so only a
  // process it left behind is bounded by the moment that follows.
  // A pipe holds at most 1 MiB (Linux's largest pipe size by default), so a
  // stream that still has more was written after the exit, by a process the
  // plugin left behind.
  auto drain = [&]() -> vorn::Result<void, Error> {
    for (const bool from_out : {true, false}) {
      for (std::size_t read = 0; (from_out ? out_open : err_open) && read < (std::size_t{1} << 20);) {
        auto more = take(from_out, read_now(from_out));
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        read += buffer.size();
      }
    }
    return {};
  };
  auto body = [&]() -> async::awaitable<vorn::Result<void, Error>> {
    auto first = co_await async::select(read_streams(), child->wait());
    if (over_limit) co_return std::unexpected(Error{Failure::TooLarge, too_large});
    if (first.index() == 0) {
      if (auto& read = std::get<0>(first); !read) co_return std::unexpected(std::move(read.error()));
      auto status = co_await child->wait();
      if (!status) co_return std::unexpected(Error{Failure::Io, status.error().message()});
      run.status = *status;
    } else if (first.index() == 1) {
      auto& status = std::get<1>(first);
      if (!status) co_return std::unexpected(Error{Failure::Io, status.error().message()});
      run.status = *status;
      if (auto drained = drain(); !drained) {
        if (drained.error().kind == Failure::TooLarge) co_return std::unexpected(std::move(drained.error()));
        co_return vorn::Result<void, Error>{};
      }
      auto rest = co_await async::with_timeout(read_streams(), std::chrono::seconds(1));
      if (rest && !*rest && rest->error().kind == Failure::TooLarge)
        co_return std::unexpected(std::move(rest->error()));
    }
    co_return vorn::Result<void, Error>{};
  };
  // Told each second while the plugin runs; it ends with the run.
  auto ticker = [&]() -> async::awaitable<void> {
    for (std::chrono::seconds waited{1};; ++waited) {
      if (!co_await async::sleep_for(async::steady_clock(), std::chrono::seconds(1))) co_return;
      on_wait(waited);
    }
  };
  on_wait(std::chrono::seconds(0));
  auto raced = async::block_on(ctx, async::select(async::with_timeout(body(), limit), ticker()));
  if (raced.index() != 0) return std::unexpected(Error{Failure::Io, "the plugin's run was cancelled"});
  auto& done = std::get<0>(raced);
  if (!done) {
    return std::unexpected(Error{Failure::Late, "did not finish within " + async::format_duration(limit)});
  }
  if (!*done) return std::unexpected(std::move(done->error()));
  return run;
}

// The token and key a plugin's answer holds, whether or not the answer is
// taken.
void add_answer_secrets(std::string_view answer, std::vector<std::string>& out) {
  const auto parsed = json::parse(answer);
  if (!parsed || !parsed->is_object()) return;
  const auto status = parsed->find("status");
  if (status == parsed->end() || !status->is_object()) return;
  for (const char* field : {"token", "clientKeyData"}) {
    if (auto value = json::text_or(*status, field); !value.empty()) out.push_back(std::move(value));
  }
}

// The credential in a run's answer, or why there is none.
vorn::Result<ExecCredential, KubeError> answer_of(const ExecConfig& exec,
                                                  const vorn::Result<PluginRun, PluginRun::Error>& ran) {
  if (!ran) {
    if (ran.error().kind != PluginRun::Failure::Start) {
      return plugin_error("the credential plugin " + q(exec.command) + " " + ran.error().text);
    }
    std::string text = "the credential plugin " + q(exec.command) + " could not be run: " + ran.error().text;
    if (!exec.install_hint.empty()) text += " (" + std::string(text::trim(exec.install_hint)) + ")";
    return plugin_error(std::move(text));
  }
  if (!ran->status.success()) {
    return plugin_error("the credential plugin " + q(exec.command) + " failed with " + ran->status.describe());
  }
  auto answer = json::parse(ran->out);
  if (!answer || !answer->is_object()) {
    return plugin_error("the credential plugin " + q(exec.command) + " did not answer with an ExecCredential");
  }
  if (json::text_or(*answer, "apiVersion") != exec.api_version) {
    return plugin_error("the credential plugin " + q(exec.command) + " answered with apiVersion " +
                        q(json::text_or(*answer, "apiVersion")) + " instead of " + q(exec.api_version));
  }
  const auto status = answer->find("status");
  if (status == answer->end() || !status->is_object()) {
    return plugin_error("the credential plugin " + q(exec.command) + " answered without a status");
  }
  ExecCredential out;
  out.token = json::text_or(*status, "token");
  out.client_cert_pem = json::text_or(*status, "clientCertificateData");
  out.client_key_pem = json::text_or(*status, "clientKeyData");
  if (out.token.empty() && (out.client_cert_pem.empty() || out.client_key_pem.empty())) {
    return plugin_error("the credential plugin " + q(exec.command) + " gave neither a token nor a certificate and key");
  }
  if (out.token.size() > kMaxTokenBytes) {
    return plugin_error(token_too_large("the token of the credential plugin " + q(exec.command), out.token.size()));
  }
  if (const auto expiry = json::text_or(*status, "expirationTimestamp"); !expiry.empty()) {
    if (auto t = time::parse_rfc3339(expiry)) out.expires = t->seconds;
  }
  return out;
}

}  // namespace

vorn::Result<ExecCredential, KubeError> run_exec_plugin(const ClientConfig& config) {
  const ExecConfig& exec = *config.exec;
  if (exec.command.empty()) return plugin_error("the credential plugin has no command");
  if (exec.api_version != kV1 && exec.api_version != kV1beta1) {
    return plugin_error("the credential plugin's apiVersion " + q(exec.api_version) + " is not supported");
  }
  if (exec.api_version == kV1 && exec.interactive_mode.empty()) {
    return plugin_error("the credential plugin needs an interactiveMode for " + std::string(kV1));
  }
  if (exec.interactive_mode == "Always") {
    return plugin_error("the credential plugin " + q(exec.command) +
                        " wants to be interactive, and this program cannot ask questions");
  }
  json::OrderedJson info{{"apiVersion", exec.api_version}, {"kind", "ExecCredential"}};
  json::OrderedJson spec{{"interactive", false}};
  if (exec.provide_cluster_info) {
    json::OrderedJson cluster{{"server", config.server}};
    if (!config.tls_server_name.empty()) cluster["tls-server-name"] = config.tls_server_name;
    if (config.insecure_skip_tls_verify) cluster["insecure-skip-tls-verify"] = true;
    if (!config.cluster_ca_data.empty()) cluster["certificate-authority-data"] = config.cluster_ca_data;
    if (!config.cluster_proxy_url.empty()) cluster["proxy-url"] = config.cluster_proxy_url;
    if (config.cluster_disable_compression) cluster["disable-compression"] = true;
    if (config.cluster_exec_config) cluster["config"] = json::OrderedJson(*config.cluster_exec_config);
    spec["cluster"] = cluster;
  }
  info["spec"] = spec;

  process::SpawnOptions options;
  // A path of the kubeconfig's is relative to its file; a bare name is
  // looked up on PATH.
  options.program =
      exec.command.find('/') == std::string::npos ? exec.command : resolve(config.exec_origin, exec.command).string();
  options.args = exec.args;
  for (const auto& [n, v] : exec.env) options.set_env.emplace_back(n, v);
  options.set_env.emplace_back("KUBERNETES_EXEC_INFO", json::dump(info));
  options.stdin_mode = process::Stdio::Null;
  options.stderr_mode = process::Stdio::Inherit;
  const std::string what = "the credential plugin " + q(exec.command) + " to answer";
  const auto bound = std::chrono::duration_cast<std::chrono::seconds>(config.plugin_limit);
  StderrLines err;
  auto ran = run_plugin(options, config.plugin_limit, config.on_plugin_stderr ? &err : nullptr,
                        [&](std::chrono::seconds waited) {
                          if (config.on_wait) config.on_wait(what, waited, bound);
                        });
  if (config.on_plugin_stderr) {
    PluginStderr written = err.take();
    if (!written.lines.empty() || written.left_out > 0) {
      written.secrets = given_credentials(config);
      if (ran) add_answer_secrets(ran->out, written.secrets);
      config.on_plugin_stderr(written);
    }
  }
  return answer_of(exec, ran);
}

}  // namespace vorn::platform::kube
