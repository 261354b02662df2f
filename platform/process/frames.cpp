/*
 * Decodes frames from the bytes a socket delivered and sends encoded ones. Received bytes gather
 * in a buffer, take_frames cuts complete frames off its front, and a FrameReader then unpacks a
 * payload field by field. Sending either blocks until done or makes one non-blocking attempt that
 * the caller resumes by offset.
 */
#include "platform/process/frames.hpp"

#include <cerrno>
#include <span>

#include <sys/socket.h>

#include "platform/secret/secret.hpp"

namespace vorn::platform::process::detail {

// A length beyond what is left clears ok_, which stays cleared, so a caller may read several
// fields and test ok() once at the end.
std::string FrameReader::str() {
  const auto n = get<std::uint32_t>();
  if (!ok_ || in_.size() < n) {
    ok_ = false;
    return {};
  }
  std::string s(in_.substr(0, n));
  in_.remove_prefix(n);
  return s;
}

std::vector<std::string> FrameReader::strs() {
  const auto n = get<std::uint32_t>();
  std::vector<std::string> out;
  // Testing ok_ ends the loop at the first bad string, however large the claimed count.
  for (std::uint32_t i = 0; ok_ && i < n; ++i) out.push_back(str());
  return out;
}

bool take_frames(std::string& buffer, const std::function<bool(char, std::string_view)>& on_frame) {
  std::size_t at = 0;
  bool ok = true;
  while (ok && buffer.size() - at >= 4) {
    std::uint32_t length = 0;
    std::memcpy(&length, buffer.data() + at, 4);
    if (length == 0 || length > kMaxFrame) {
      ok = false;
      break;
    }
    if (buffer.size() - at - 4 < length) break;
    // The length counts the type byte: with length 5 the payload is 4 bytes and the frame takes 9.
    // The view points into the buffer, which is wiped below, so on_frame must copy what it keeps.
    ok = on_frame(buffer[at + 4], std::string_view(buffer).substr(at + 5, length - 1));
    at += 4 + length;
  }
  platform::secret::secure_wipe(std::span<char>(buffer.data(), at));
  buffer.erase(0, at);
  return ok;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

long send_some(int fd, std::string_view bytes, std::size_t offset, const std::vector<int>& fds) {
  iovec iov{const_cast<char*>(bytes.data()) + offset, bytes.size() - offset};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxAttached)];
  // A resumed send has a nonzero offset and leaves the descriptors out, or the peer would receive
  // them twice. The control buffer holds at most kMaxAttached of them.
  if (offset == 0 && !fds.empty()) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n <= 0) return -1;
    return static_cast<long>(n);
  }
}

}  // namespace vorn::platform::process::detail
