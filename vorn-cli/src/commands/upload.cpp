/*
 * Moves one blob between the relay's media store and the local machine, in either direction. For
 * each of the two groups a builder declares the arguments, a reader turns the matches into a
 * record, and a coroutine passes that record to the client and writes out the answer. A download
 * ends in write_media as raw bytes, while an upload ends as indented JSON on stdout.
 */
#include "vorn-cli/src/commands/upload.hpp"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/arg_helpers.hpp"
#include "vorn-cli/src/output.hpp"

namespace vorn::cli::commands::upload {

namespace {

namespace args = platform::args;

args::Command get_command() {
  return args::Command("get")
      .about("Download relay media with Blossom get auth")
      .arg(args::Arg("input").value_name("INPUT").required().help("Relay media URL or sha256[.ext] path segment"))
      .arg(arg_helpers::option("output", "OUTPUT", "Output path. Omit or use '-' to write raw bytes to stdout")
               .short_name('o'));
}

args::Command file_command() {
  return args::Command("file")
      .about("Upload a file to the relay's Blossom store")
      .arg(arg_helpers::required("file", "FILE", "Path to the file to upload"));
}

}  // namespace

args::Command media_command() { return args::Command("media").subcommand(get_command()); }

// The names "input" and "output" must stay the same as in get_command. An omitted --output stays
// empty here, and write_media gives that its meaning.
MatchResult<MediaCmd> media_from_matches(const args::Matches& matches) {
  const auto chosen = arg_helpers::subcommand(matches);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& [name, m] = *chosen;
  if (name == "get") return Get{arg_helpers::required_text(m, "input"), arg_helpers::text(m, "output")};
  return arg_helpers::unknown_subcommand("media", name);
}

args::Command command() { return args::Command("upload").subcommand(file_command()); }

MatchResult<UploadCmd> from_matches(const args::Matches& matches) {
  const auto chosen = arg_helpers::subcommand(matches);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& [name, m] = *chosen;
  if (name == "file") return File{arg_helpers::required_text(m, "file")};
  return arg_helpers::unknown_subcommand("upload", name);
}

Result<void> write_media(const std::optional<std::string>& output, std::string_view bytes) {
  namespace fs = platform::fs;
  // A file literally called "-" can still be written by giving it a path, such as "./-".
  if (output && *output != "-") {
    if (auto written = fs::write_file(*output, bytes); !written) {
      return std::unexpected(
          CliError::other("could not write " + *output + ": " + fs::os_error_reason(written.error())));
    }
    return {};
  }
  // Straight to the descriptor: nothing else is on stdout, and a full disk
  // or closed pipe must be reported rather than lost in a buffer.
  std::fflush(stdout);
  if (auto written = fs::write_all(STDOUT_FILENO, bytes); !written) {
    return std::unexpected(CliError::other("could not write stdout: " + fs::os_error_reason(written.error())));
  }
  return {};
}

// The client is held by reference across the wait, so it must outlive the task.
CommandTask dispatch_media(MediaCmd cmd, VornClient& client) {
  auto get = std::get<Get>(std::move(cmd));
  // The client turns the input into a URL of the relay's own media store
  // (refusing anything else before signing) and fetches it.
  auto bytes = co_await client.download_media(std::move(get.input));
  // The file is written after the download has succeeded, so a failed request leaves an existing
  // output file untouched.
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return write_media(get.output, *bytes);
}

CommandTask dispatch(UploadCmd cmd, VornClient& client) {
  // File is the sole alternative of UploadCmd; a second one would need a branch here, since
  // std::get throws on a mismatch.
  auto file = std::get<File>(std::move(cmd));
  auto blob = co_await client.upload_file(std::move(file.file));
  if (!blob) co_return std::unexpected(std::move(blob.error()));
  const std::string text = platform::json::dump(client::blob_descriptor_json(*blob), 2) + "\n";
  write_stdout(text);
  co_return CommandResult{};
}

}  // namespace vorn::cli::commands::upload
