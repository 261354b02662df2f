#include "vorn-cli/src/output.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/encoding/key_shape.hpp"
#include "platform/held/registry.hpp"
#include "platform/secret/secret.hpp"
#include "platform/text/ascii.hpp"

namespace vorn::cli {

namespace {

namespace encoding = platform::encoding;

// One command runs per process, on one thread.
int first_failure = 0;
StderrWithholding* withholding = nullptr;

void keep(int err) {
  if (first_failure == 0) first_failure = err != 0 ? err : EIO;
}

}  // namespace

bool write_stdout(std::string_view bytes) {
  errno = 0;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
  if (!written) {
    keep(errno);
    return false;
  }
  if (std::fflush(stdout) != 0) {
    keep(errno);
    return false;
  }
  return true;
}

int stdout_failure() {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) keep(errno);
  return first_failure;
}

StderrWithholding::StderrWithholding(std::span<const std::string> words) : outer_(withholding) {
  for (const std::string& word : words) add(word, false);
  withholding = this;
}

StderrWithholding::~StderrWithholding() {
  platform::secret::secure_wipe(forms_);
  platform::secret::secure_wipe(released_);
  withholding = outer_;
}

void StderrWithholding::hold(std::string_view key) {
  add(key, true);
  (void)platform::held::hold_key_text(key);
}

void StderrWithholding::add(std::string_view word, bool held) {
  for (const encoding::KeyRun& run : encoding::key_shaped_runs(word)) {
    std::vector<std::string> forms = encoding::key_run_forms(word.substr(run.pos, run.size));
    if (forms_.size() + forms.size() > forms_.capacity()) {
      // Grown by hand: a vector that grows leaves the short texts it moved
      // (kept inside the string objects) in its old storage, unwiped.
      std::vector<std::string> bigger;
      bigger.reserve(2 * (forms_.size() + forms.size()));
      for (std::string& form : forms_) bigger.push_back(std::move(form));
      platform::secret::secure_wipe(forms_);
      forms_ = std::move(bigger);
    }
    runs_.push_back({forms_.size(), forms.size(), held});
    for (std::string& form : forms) forms_.push_back(std::move(form));
    platform::secret::secure_wipe(forms);
  }
}

void StderrWithholding::release(std::string_view value) {
  if (withholding != nullptr && !value.empty()) withholding->let_out(value);
}

void StderrWithholding::let_out(std::string_view value) {
  for (const Run& run : runs_) {
    if (run.held) continue;
    const auto forms = std::span(forms_).subspan(run.first, run.count);
    const bool named = std::ranges::any_of(
        forms, [&](const std::string& form) { return platform::text::ascii::iequals(form, value); });
    if (!named) continue;
    // Emptied in place: the other runs' forms do not move.
    for (std::string& form : forms) {
      released_.push_back(form);
      platform::secret::secure_wipe(form);
    }
  }
}

namespace {

// Each line that still holds a secret the run holds, in any form, as its
// size alone.
std::string without_held_secrets(std::string text) {
  if (!platform::held::holds_secret(text)) return text;
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    out += platform::held::shown_text(line);
    if (eol == std::string_view::npos) break;
    out += '\n';
    rest.remove_prefix(eol + 1);
  }
  return out;
}

}  // namespace

std::string shown_on_stderr(std::string_view text) {
  if (withholding == nullptr || withholding->withheld().empty()) return without_held_secrets(std::string(text));
  return without_held_secrets(encoding::redact_texts(text, withholding->withheld(), withholding->released()));
}

void write_stderr(std::string_view text) {
  const std::string shown = shown_on_stderr(text);
  std::fwrite(shown.data(), 1, shown.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vorn::cli
