#pragma once
// What a long wait of a deploy tells the operator: once it has lasted a few
// seconds, a line on standard error with what it waits for, how long it has
// waited and how long it may, and again every half minute while it lasts.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "tarvel/vorn-connector-kit/redact.hpp"

namespace vorn::sandbox_connector {

inline constexpr std::chrono::seconds kFirstWaitNotice{5};
inline constexpr std::chrono::seconds kWaitNoticeEvery{30};

// Where the lines go; tests collect them.
using NoticeSink = std::function<void(const std::string& line)>;

// A notice quotes ids a peer gave: the credentials stay out.
inline void notice_to_stderr(const std::string& line) { warn_line(line); }

class WaitNotice {
 public:
  explicit WaitNotice(NoticeSink sink = notice_to_stderr, std::chrono::seconds first = kFirstWaitNotice,
                      std::chrono::seconds every = kWaitNoticeEvery)
      : sink_(std::move(sink)), next_(first), every_(every) {}

  // The wait has lasted `waited` so far, and lasts at most `bound`: writes
  // "waiting for <what>: <waited>s so far, at most <bound>s" when a line is
  // due.
  void update(std::string_view what, std::chrono::seconds waited, std::chrono::seconds bound) {
    if (waited < next_) return;
    sink_("waiting for " + std::string(what) + ": " + std::to_string(waited.count()) + "s so far, at most " +
          std::to_string(bound.count()) + "s");
    while (next_ <= waited) next_ += every_;
  }

 private:
  NoticeSink sink_;
  std::chrono::seconds next_;
  std::chrono::seconds every_;
};

}  // namespace vorn::sandbox_connector
