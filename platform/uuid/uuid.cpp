/*
 * Produces, reads and prints 16-byte identifiers. Generation fills the byte array from the kernel
 * and then stamps the version and variant bits over it. Parsing strips an optional wrapper, checks
 * characters first and group lengths second, and converts only once exactly 32 hex digits have
 * been collected. Both printers walk the same array in index order, so text that parses prints
 * back in lowercase.
 */
#include "platform/uuid/uuid.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/random.h>

#include "platform/invariant/invariant.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"

namespace vorn::platform::uuid {
namespace ascii = vorn::platform::text::ascii;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The cast to unsigned keeps bytes from 0x80 up out of the printable range on platforms where char
// is signed. A space falls below 0x21 and is shown as "byte 0x20", since it would be hard to see
// between backquotes.
std::string show_char(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x21 && b < 0x7F) return std::string("`") + c + "`";
  char buf[16];
  std::snprintf(buf, sizeof buf, "byte 0x%02x", b);
  return buf;
}

std::unexpected<UuidError> fail(std::string text) { return std::unexpected(UuidError{std::move(text)}); }

// `done` carries over from the first loop to the second, so bytes already delivered by getrandom
// are kept and the device fills only the remainder. False means the buffer may be partly filled
// and must not be used.
bool fill_random(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (done == size) return true;
  // Kernels without getrandom(2).
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (done < size) {
    ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == size;
}

}  // namespace

Uuid Uuid::v4() {
  Uuid u;
  if (!fill_random(u.bytes.data(), u.bytes.size())) invariant::fail("the OS random source is unavailable");
  // The low nibble stays random and the high one becomes 4: 0xA7 turns into 0x47.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  // The top two bits become binary 10 and six bits stay random: 0xFF turns into 0xBF.
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

vorn::Result<Uuid, UuidError> Uuid::parse(std::string_view text) {
  if (text.empty()) return fail("empty text");

  // `offset` keeps positions in messages relative to the whole text.
  std::string_view body = text;
  std::size_t offset = 0;
  bool wrapped = false;
  if (ascii::istarts_with(body, "urn:uuid:")) {
    body.remove_prefix(9);
    offset = 9;
    wrapped = true;
  } else if (body.front() == '{') {
    if (body.size() < 2 || body.back() != '}') return fail("missing closing `}`");
    body = body.substr(1, body.size() - 2);
    offset = 1;
    wrapped = true;
  }

  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '-' && !ascii::is_hex_digit(body[i])) {
      // Positions count from 1, so the first character after "urn:uuid:" is reported as 9 + 0 + 1
      // = 10.
      return fail("invalid character " + show_char(body[i]) + " at position " + std::to_string(offset + i + 1) +
                  " (expected a hex digit or `-`)");
    }
  }

  std::string digits;
  // Wrapped text without hyphens takes the other branch, where 32 plain digits fail as an overlong
  // group 1.
  if (body.find('-') == std::string_view::npos && !wrapped) {
    if (body.size() != 32) {
      return fail("expected 32 hex digits or the hyphenated 8-4-4-4-12 form, found " + std::to_string(body.size()) +
                  " characters");
    }
    digits = body;
  } else {
    static constexpr std::size_t kGroupLengths[5] = {8, 4, 4, 4, 12};
    std::size_t group = 0;
    std::size_t start = 0;
    while (true) {
      std::size_t dash = body.find('-', start);
      std::string_view piece = body.substr(start, dash == std::string_view::npos ? dash : dash - start);
      // Groups past the fifth skip the length check, which also keeps the index inside the array;
      // they are still counted for the message below.
      if (group < 5 && piece.size() != kGroupLengths[group]) {
        return fail("group " + std::to_string(group + 1) + " has " + std::to_string(piece.size()) +
                    " hex digits, expected " + std::to_string(kGroupLengths[group]) + " (form 8-4-4-4-12)");
      }
      digits += piece;
      ++group;
      if (dash == std::string_view::npos) break;
      start = dash + 1;
    }
    if (group != 5) {
      return fail("expected 5 hyphen-separated groups (8-4-4-4-12), found " + std::to_string(group));
    }
  }

  // Either branch leaves exactly 32 validated digits here, so the indexing stays in range.
  Uuid u;
  for (std::size_t i = 0; i < 16; ++i) {
    u.bytes[i] = static_cast<std::uint8_t>(ascii::hex_value(digits[2 * i]) * 16 + ascii::hex_value(digits[2 * i + 1]));
  }
  return u;
}

std::string Uuid::to_simple_string() const {
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

bool Uuid::is_nil() const {
  for (std::uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace vorn::platform::uuid
