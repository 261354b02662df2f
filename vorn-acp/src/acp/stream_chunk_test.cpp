// The chunk reader against the full parse: whatever it takes as a chunk the
// full parse accepts with the same kind and text, and whatever the full
// parse refuses it leaves alone, so the verdict and the error stay the full
// parse's.
#include "vorn-acp/src/acp/stream_chunk.hpp"

#include <string>

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "platform/json/lenient.hpp"

namespace vorn::acp {
namespace {

namespace json = platform::json;

std::string update_line(std::string_view update) {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":)" + std::string(update) +
         "}}";
}

// What the full parse makes of a line: the chunk the client would log, or
// none.
std::optional<std::string> full_reading(const std::string& line) {
  auto parsed = json::parse_ordered(line);
  if (!parsed) return std::nullopt;
  const auto* method = json::member(*parsed, "method");
  if (method == nullptr || *method != "session/update") return std::nullopt;
  const auto* update = json::member_at(*parsed, {"params", "update"});
  const auto* kind = update != nullptr ? json::member(*update, "sessionUpdate") : nullptr;
  if (kind == nullptr || (*kind != "agent_message_chunk" && *kind != "agent_thought_chunk")) return std::nullopt;
  const auto* text = json::member_at(*update, {"content", "text"});
  return std::string(*kind == "agent_thought_chunk" ? "thought:" : "message:") +
         (text != nullptr && text->is_string() ? text->get<std::string>() : "<none>");
}

std::optional<std::string> chunk_reading(StreamChunkReader& reader, const std::string& line) {
  auto chunk = reader.read(line);
  if (!chunk) return std::nullopt;
  return std::string(chunk->thought ? "thought:" : "message:") + std::string(chunk->text.value_or("<none>"));
}

TEST(StreamChunk, ReadsWhatTheFullParseReadsAndLeavesTheRest) {
  std::string many_members = R"({"sessionUpdate":"agent_message_chunk","content":{"text":"x"})";
  for (int i = 0; i < 40; ++i) many_members += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
  many_members += "}";
  std::string deep = "[";
  for (int i = 0; i < 600; ++i) deep += "[";
  deep += std::string(601, ']');

  struct Case {
    std::string line;
    std::optional<std::string> chunk;  // what the reader takes; none: left to the full parse
  };
  const Case cases[] = {
      {update_line(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})"), "message:hi"},
      {update_line(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}})"), "thought:hmm"},
      // Members in any order, escapes decoded, a request id and other
      // members passed over.
      {R"({"params":{"update":{"content":{"text":"a\nb\u00e9\ud83d\ude00","type":"text"},"sessionUpdate":"agent_message_chunk","_meta":{"k":[1,{"z":null}]}}},"id":5,"method":"session/update"})",
       "message:a\nb\u00e9\U0001F600"},
      {update_line(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image"}})"), "message:<none>"},
      {update_line(R"({"sessionUpdate":"agent_message_chunk","content":{"text":7}})"), "message:<none>"},
      {update_line(R"({"sessionUpdate":"agent_message_chunk","content":{"text":{"t":"x"}}})"), "message:<none>"},
      {update_line(R"({"sessionUpdate":"agent_message_chunk","content":["text"]})"), "message:<none>"},
      {update_line(R"({"sessionUpdate":"agent_message_chunk"})"), "message:<none>"},
      {update_line(R"({"sessionUpdate":"agent_message_chunk","content":{"text":""}})"), "message:"},
      // Other updates and messages.
      {update_line(R"({"sessionUpdate":"tool_call","title":"t"})"), std::nullopt},
      {update_line(R"({"sessionUpdate":7,"content":{"text":"x"}})"), std::nullopt},
      {update_line(R"({"content":{"text":"x"}})"), std::nullopt},
      {R"({"method":"session/request_permission","params":{"update":{"sessionUpdate":"agent_message_chunk"}}})",
       std::nullopt},
      {R"({"method":["session/update"],"params":{"update":{"sessionUpdate":"agent_message_chunk"}}})", std::nullopt},
      {R"({"method":"session/update","params":[{"update":{"sessionUpdate":"agent_message_chunk"}}]})", std::nullopt},
      {R"({"method":"session/update","params":{"update":[{"sessionUpdate":"agent_message_chunk"}]}})", std::nullopt},
      {R"({"method":"session/update","params":{"x":{"update":{"sessionUpdate":"agent_message_chunk"}}}})",
       std::nullopt},
      {R"({"id":1,"result":{"stopReason":"end_turn"}})", std::nullopt},
      {R"(["session/update"])", std::nullopt},
      {R"("session/update")", std::nullopt},
      // Lines the full parse refuses.
      {update_line(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"a","text":"b"}})"), std::nullopt},
      {update_line(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"a"},"_meta":{"k":1,"k":2}})"),
       std::nullopt},
      {R"({"method":"session/update","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk"}}})",
       std::nullopt},
      {update_line(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"hi"}})") + "x", std::nullopt},
      {update_line(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"hi"}})") + "{}", std::nullopt},
      {update_line(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"hi"}})").substr(0, 90), std::nullopt},
      {update_line(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"\ud800"}})"), std::nullopt},
      {update_line("{\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"text\":\"\xff\"}}"), std::nullopt},
      {update_line(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"hi"},"n":1e400})"), std::nullopt},
      {update_line(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"hi"},"d":)" + deep + "}"),
       std::nullopt},
      // Accepted by the full parse, but large enough to be left to it.
      {update_line(many_members), std::nullopt},
  };
  StreamChunkReader reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = chunk_reading(reader, c.line);
    EXPECT_EQ(got, c.chunk);
    // Whatever it takes, the full parse takes as the same chunk.
    if (got) EXPECT_EQ(full_reading(c.line), got);
  }
  // A refused line leaves nothing behind for the next one.
  EXPECT_EQ(chunk_reading(reader, update_line(R"({"sessionUpdate":"agent_message_chunk","content":{}})")),
            "message:<none>");
}

TEST(StreamChunk, NestingIsBoundAsInTheFullParse) {
  const std::string line = update_line(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"x","d":[[]]}})");
  // The line is six levels deep at its deepest.
  StreamChunkReader six(6);
  EXPECT_TRUE(six.read(line).has_value());
  StreamChunkReader five(5);
  EXPECT_FALSE(five.read(line).has_value());
  json::ParseOptions options;
  options.max_depth = 5;
  EXPECT_FALSE(json::parse_ordered(line, options).has_value());
}

}  // namespace
}  // namespace vorn::acp
