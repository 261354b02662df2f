#pragma once
// The chunks of an agent's message and thought, the bulk of what an agent
// writes, read from their lines without building the message: one pass of
// the JSON parser that still checks the whole line as the full parse does
// (syntax, UTF-8, duplicate members at any depth, nesting), keeping only
// the chunk's kind and text. Every other line, and every line this pass
// refuses, is left to the full parse, which then gives the same verdict and
// error it always gives.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::acp {

// A "session/update" whose update is an "agent_message_chunk" or an
// "agent_thought_chunk".
struct StreamChunk {
  bool thought = false;
  // The content's text; none when the content or its text is not there or
  // not a string.
  std::optional<std::string_view> text;
};

// Reused from line to line, so that a stream of chunks allocates nothing
// once the first few have been read.
class StreamChunkReader {
 public:
  explicit StreamChunkReader(std::size_t max_depth = 512) : max_depth_(max_depth) {}

  // The chunk `line` holds (white space already trimmed), valid until the
  // next read; nullopt when the line is anything else or does not parse.
  std::optional<StreamChunk> read(std::string_view line);

  struct Sax;
  enum class Place : std::uint8_t;

 private:
  std::size_t max_depth_;
  // The open containers: where each sits, and whether it is an object.
  std::vector<std::pair<Place, bool>> open_;
  // The member names of an open object, side by side, and a mask of their
  // lengths and last letters that answers most "seen before?" questions
  // without comparing any.
  struct Names {
    std::string text;
    std::vector<std::size_t> ends;
    std::uint64_t mask = 0;

    // False when `name` is there already; else it is added.
    bool add(std::string_view name);
    void clear() {
      text.clear();
      ends.clear();
      mask = 0;
    }
  };
  // The names of the open objects, by depth.
  std::vector<Names> names_;
  std::string text_;
};

}  // namespace vorn::acp
