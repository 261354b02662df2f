// The key leaves no readable copy behind: after a whole invocation the key
// text stands nowhere in this process's memory, freed memory included (the
// sanitizer keeps freed blocks unreused for a while, so a copy released
// without a wipe would still be found), and the argument block holds zeros
// where the key was. No assertion prints the key: a failure message would
// be a copy of its own.

#include <algorithm>
#include <array>

#include <gtest/gtest.h>

#include "platform/async/asio.hpp"
#include "platform/async/block_on.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/nostr/crypto.hpp"
#include "platform/secret/secret.hpp"
#include "platform/testing/memory_scan.hpp"
#include "vorn-cli/src/lib/cli.hpp"
#include "vorn-cli/src/lib/run.hpp"

namespace vorn::cli {
namespace {

namespace pt = platform::testing;
using platform::secret::secure_wipe;

// A fresh key, so that no other test or constant holds its text; only the
// masked needle and `key` know it, and `key` is wiped by the caller.
std::string fresh_key_text() {
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = 1;  // well below the curve order
  EXPECT_TRUE(platform::nostr::random_bytes(std::span(bytes).subspan(1)));
  std::string key = platform::encoding::hex_encode(bytes);
  secure_wipe(bytes);
  return key;
}

// Words built one by one and moved in: a braced list would leave copies of
// the key in its own released storage.
std::vector<std::string> words_of(std::string first, std::string second = {}, std::string third = {},
                                  std::string fourth = {}, std::string fifth = {}) {
  std::vector<std::string> out;
  for (std::string* w : {&first, &second, &third, &fourth, &fifth})
    if (!w->empty()) out.push_back(std::move(*w));
  return out;
}

// The argument block of a process: words in buffers of their own, handed
// over as char pointers the way `main` gets them.
struct ArgBlock {
  std::vector<std::string> words;
  std::vector<char*> pointers;
  explicit ArgBlock(std::vector<std::string> w) : words(std::move(w)) {
    for (std::string& word : words) pointers.push_back(word.data());
  }
  std::span<char*> span() { return pointers; }
};

TEST(SecretMemory, AKeyOnTheCommandLineLeavesNoCopy) {
  // The commands may or may not parse (a group that is built asks for its
  // own options): either way no copy of the key may stay behind.
  for (const char* group : {"canvas", "messages"}) {
    for (const bool attached : {false, true}) {
      SCOPED_TRACE(std::string(group) + (attached ? " attached" : " separate"));
      std::string key = fresh_key_text();
      const pt::MaskedNeedle needle(key);
      ArgBlock block(attached ? words_of("vorn", "--private-key=" + key, group, "get")
                              : words_of("vorn", "--private-key", std::move(key), group, "get"));
      secure_wipe(key);
      ASSERT_EQ(pt::find_in_own_memory(needle).size(), 1u) << "only the argument block holds it";
      {
        asio::io_context runtime(1);
        std::vector<std::string> argv(block.pointers.begin(), block.pointers.end());
        const int status = platform::async::block_on(runtime, run_from_args(std::move(argv), block.span()));
        EXPECT_NE(status, 0);
      }
      const std::string& word = block.words[attached ? 1 : 2];
      EXPECT_TRUE(word.ends_with(std::string(64, '0'))) << "the key is overwritten in the block";
      EXPECT_EQ(pt::find_in_own_memory(needle), std::vector<std::uintptr_t>());
    }
  }
}

TEST(SecretMemory, AKeyFromTheEnvironmentLeavesNoCopy) {
  std::string key = fresh_key_text();
  const pt::MaskedNeedle needle(key);
  {
    const std::vector<std::string> argv = words_of("vorn", "canvas", "get");
    auto cli = parse_args(argv, [&](const std::string& name) -> std::optional<std::string> {
      if (name == "VORN_PRIVATE_KEY") return key;
      return std::nullopt;
    });
    secure_wipe(key);
    if (cli) {
      asio::io_context runtime(1);
      const CommandResult result = platform::async::block_on(runtime, run(std::move(*cli)));
      EXPECT_FALSE(result.has_value());
    }
  }
  EXPECT_EQ(pt::find_in_own_memory(needle), std::vector<std::uintptr_t>());
}

TEST(SecretMemory, AParseFailureLeavesNoCopyEither) {
  std::string key = fresh_key_text();
  const pt::MaskedNeedle needle(key);
  {
    // The key, then a word that is no command: the parse fails after the
    // key was taken.
    std::vector<std::string> argv = words_of("vorn", "--private-key", std::move(key), "no-such-command");
    auto cli = parse_args(argv, [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    ASSERT_FALSE(cli.has_value());
    EXPECT_EQ(cli.error().kind(), platform::args::ErrorKind::invalid_subcommand);
    secure_wipe(argv);
  }
  EXPECT_EQ(pt::find_in_own_memory(needle), std::vector<std::uintptr_t>());
}

}  // namespace
}  // namespace vorn::cli
