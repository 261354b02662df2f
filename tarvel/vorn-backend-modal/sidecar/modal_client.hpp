#pragma once
// What the sidecar needs of the Modal sandbox service, behind an interface of
// our own: resolve an app, reference a registry image, create, list by tags,
// look up, poll and terminate sandboxes. Every call that reaches the service
// is bounded by one deadline shared by the whole operation.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result/result.hpp"

namespace vorn::modal_sidecar {

// The client's failures carry the text the sidecar reports as it is;
// `not_found` when the service says the thing asked for does not exist
// (a sandbox another deploy terminated, for one).
struct ModalError {
  std::string text;
  bool not_found = false;
  const std::string& message() const { return text; }
};

template <class T>
using Result = vorn::Result<T, ModalError>;

// One end for every service call of an operation.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Deadline(Clock::time_point at) : at_(at) {}
  static Deadline after(std::chrono::seconds budget);
  Clock::time_point at() const { return at_; }
  // Time left, never negative.
  Clock::duration remaining() const;
  bool expired() const { return remaining() == Clock::duration::zero(); }

 private:
  Clock::time_point at_;
};

// The text of a call refused or cut short because the deadline passed.
inline constexpr const char* kDeadlineExceeded = "deadline exceeded";

struct SandboxParams {
  double cpu = 0;  // cores, fractional
  std::uint32_t memory_mib = 0;
  std::uint64_t timeout_secs = 0;
  std::map<std::string, std::string> env;
  std::string name;
  std::map<std::string, std::string> tags;
  std::vector<std::string> regions;  // empty: unpinned
};

// A sandbox the client has a handle on. Detaching releases the handle only;
// the sandbox itself is not touched. `created_at`: when it was made, as the
// service wrote it (RFC 3339), where a listing says; empty otherwise.
struct Sandbox {
  std::string id;
  std::string created_at;
};

// The listed sandboxes one at a time, as the service hands them out; an
// error ends the listing.
class SandboxListing {
 public:
  virtual ~SandboxListing() = default;
  // nullopt after the last sandbox.
  [[nodiscard]] virtual std::optional<Result<Sandbox>> next() = 0;
};

class ModalClient {
 public:
  virtual ~ModalClient() = default;

  // The id of the app of that name in `environment` (empty: the default
  // one), created when missing.
  [[nodiscard]] virtual Result<std::string> app_get_or_create(const std::string& name, const std::string& environment,
                                                              const Deadline& deadline) = 0;
  // An image taken from a registry by its reference, without registry
  // credentials.
  [[nodiscard]] virtual Result<std::string> image_from_registry(const std::string& reference,
                                                                const Deadline& deadline) = 0;
  [[nodiscard]] virtual Result<Sandbox> create_sandbox(const std::string& app_id, const std::string& image_id,
                                                       const SandboxParams& params, const Deadline& deadline) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<SandboxListing>> list_sandboxes(
      const std::map<std::string, std::string>& tags, const std::string& environment, const Deadline& deadline) = 0;
  [[nodiscard]] virtual Result<Sandbox> lookup_sandbox(const std::string& id, const Deadline& deadline) = 0;
  // The exit code once the sandbox has ended; nullopt while it runs.
  [[nodiscard]] virtual Result<std::optional<int>> poll(const Sandbox& sandbox, const Deadline& deadline) = 0;
  [[nodiscard]] virtual Result<void> terminate(const Sandbox& sandbox, const Deadline& deadline) = 0;
  virtual void detach(Sandbox& sandbox) = 0;
  virtual void close() = 0;
};

}  // namespace vorn::modal_sidecar
