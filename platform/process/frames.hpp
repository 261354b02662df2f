#pragma once
// The frames an owner and its supervisor exchange over their socket. Both
// ends are one program on one machine: a frame is its length (native 32
// bits), a type byte and fields in native byte order. Descriptors travel
// beside the first byte of the frame that uses them (SCM_RIGHTS). Internal
// to platform/process.

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::platform::process::detail {

enum FrameType : char {
  kSpawn = 'S',    // owner: id, program, cwd, argv, env, three stream modes; the attached ends beside it
  kRelease = 'R',  // owner: pid; the owner signals that group no more
  kStarted = 'P',  // supervisor: id, pid
  kFailed = 'F',   // supervisor: id, errno
  kExited = 'X',   // supervisor: pid, 0 exited or 1 signalled, the code or signal, core dumped
};

// How a standard stream of a spawn is given: one of the descriptors sent
// with the frame (a pipe end, or the owner's own stream), or /dev/null.
enum StreamMode : std::uint8_t { kAttached = 1, kNull = 2 };

inline constexpr std::uint32_t kMaxFrame = 64u << 20;
// At most this many descriptors go with one frame.
inline constexpr int kMaxAttached = 3;

class FrameWriter {
 public:
  explicit FrameWriter(char type) : out_(4, '\0') { out_.push_back(type); }
  template <class T>
  void put(T value) {
    out_.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  void str(std::string_view s) {
    put(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
  }
  void strs(const std::vector<std::string>& list) {
    put(static_cast<std::uint32_t>(list.size()));
    for (const auto& s : list) str(s);
  }
  std::string finish() && {
    const auto length = static_cast<std::uint32_t>(out_.size() - 4);
    std::memcpy(out_.data(), &length, 4);
    return std::move(out_);
  }

 private:
  std::string out_;
};

class FrameReader {
 public:
  explicit FrameReader(std::string_view payload) : in_(payload) {}
  template <class T>
  T get() {
    T value{};
    if (in_.size() < sizeof value) {
      ok_ = false;
      return value;
    }
    std::memcpy(&value, in_.data(), sizeof value);
    in_.remove_prefix(sizeof value);
    return value;
  }
  std::string str();
  std::vector<std::string> strs();
  bool ok() const { return ok_; }

 private:
  std::string_view in_;
  bool ok_ = true;
};

// Takes the complete frames off the front of `buffer` (wiping what they
// held: a spawn carries the child's environment), handing each to
// `on_frame` as (type, payload). False when a frame cannot be one of ours or
// `on_frame` refused one.
bool take_frames(std::string& buffer, const std::function<bool(char, std::string_view)>& on_frame);

// Sends all of `bytes` on a blocking socket; false when the peer is gone.
bool send_all(int fd, std::string_view bytes);

// One sendmsg of what is left of `bytes` from `offset`, with `fds` when
// nothing of it went yet. The bytes sent (0 when the socket is full: EAGAIN),
// or -1 with errno when the peer is gone.
long send_some(int fd, std::string_view bytes, std::size_t offset, const std::vector<int>& fds);

}  // namespace vorn::platform::process::detail
