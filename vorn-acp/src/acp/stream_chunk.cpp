/*
 * Drives nlohmann's SAX parser over one line and keeps just the kind and text of a streamed chunk.
 * Each key sets the place of the value that follows, a stack of open containers carries that place
 * down the nesting, and the value callbacks accept or refuse by it. A callback that returns false
 * ends the parse, and read() then yields nullopt. The reader owns the stack, name tables and text
 * buffer, so they keep their capacity between lines, and one reader serves one read at a time.
 */
#include "vorn-acp/src/acp/stream_chunk.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

namespace vorn::acp {

// Where a value sits, as far as a chunk's reader cares.
enum class StreamChunkReader::Place : std::uint8_t { Elsewhere, Root, Method, Params, Update, Kind, Content, Text };

namespace {

// An object with more members than this is left to the full parse, whose
// duplicate check does not compare every name with every other.
constexpr std::size_t kMostMembers = 32;

}  // namespace

// Gives up (false) as soon as the line cannot be a chunk; the full parse
// then reads it.
struct StreamChunkReader::Sax {
  using Json = nlohmann::json;
  using string_t = Json::string_t;

  StreamChunkReader& reader;
  std::vector<std::pair<Place, bool>>& open;
  // Starts at Root so that the outermost value, which has no key before it, is judged as the
  // message itself.
  Place next = Place::Root;
  bool is_session_update = false;
  std::optional<bool> thought;
  bool has_text = false;

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(Json::number_integer_t) { return scalar(); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(); }
  bool number_float(Json::number_float_t, const string_t&) { return scalar(); }
  bool binary(Json::binary_t&) { return scalar(); }

  bool string(string_t& v) {
    switch (place_of_value()) {
      case Place::Method:
        is_session_update = v == "session/update";
        return is_session_update;
      case Place::Kind:
        if (v == "agent_message_chunk") {
          thought = false;
        } else if (v == "agent_thought_chunk") {
          thought = true;
        } else {
          return false;
        }
        return true;
      case Place::Text:
        // Swapping takes the decoded text without a copy and hands the parser the old buffer to
        // reuse.
        reader.text_.swap(v);
        has_text = true;
        return true;
      case Place::Root:
      case Place::Params:
      case Place::Update:
        return false;
      default:
        return true;
    }
  }

  bool start_object(std::size_t) { return start(true); }
  bool start_array(std::size_t) { return start(false); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }

  bool key(string_t& k) {
    // A key arrives only inside an open object, so the stack is not empty and start() has already
    // made this slot.
    if (!reader.names_[open.size() - 1].add(k)) return false;
    next = place_of_member(open.back().first, k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  static Place place_of_member(Place object, std::string_view name) {
    switch (object) {
      case Place::Root:
        return name == "method" ? Place::Method : name == "params" ? Place::Params : Place::Elsewhere;
      case Place::Params:
        return name == "update" ? Place::Update : Place::Elsewhere;
      case Place::Update:
        return name == "sessionUpdate" ? Place::Kind : name == "content" ? Place::Content : Place::Elsewhere;
      case Place::Content:
        return name == "text" ? Place::Text : Place::Elsewhere;
      default:
        return Place::Elsewhere;
    }
  }

  // An array's elements sit nowhere that matters.
  Place place_of_value() const {
    // Inside an array no key resets `next`, which still holds the place of an earlier value, so
    // the container has to be checked first.
    if (!open.empty() && !open.back().second) return Place::Elsewhere;
    return next;
  }

  // A method, kind, message, params or update that is not what a chunk has
  // makes the line something else.
  bool scalar() {
    const Place at = place_of_value();
    return at != Place::Method && at != Place::Kind && at != Place::Root && at != Place::Params && at != Place::Update;
  }

  bool start(bool object) {
    Place at = place_of_value();
    switch (at) {
      case Place::Root:
      case Place::Params:
      case Place::Update:
        if (!object) return false;
        break;
      case Place::Method:
      case Place::Kind:
        return false;
      case Place::Content:
        // Content of the wrong type doesn't refuse the line: ["text"] is walked as Elsewhere and
        // the chunk ends up without text.
        if (!object) at = Place::Elsewhere;
        break;
      default:
        at = Place::Elsewhere;
    }
    // Checked before the push: with a limit of 5, the sixth nested container is refused.
    if (open.size() >= reader.max_depth_) return false;
    if (object) {
      if (reader.names_.size() <= open.size()) reader.names_.resize(open.size() + 1);
      // Sibling objects share a depth's slot, so in {"a":{"k":1},"b":{"k":2}} the second "k" would
      // look like a duplicate without this.
      reader.names_[open.size()].clear();
    }
    open.emplace_back(at, object);
    return true;
  }

  bool end() {
    open.pop_back();
    next = Place::Elsewhere;
    return true;
  }
};

bool StreamChunkReader::Names::add(std::string_view name) {
  const std::uint64_t bit = std::uint64_t{1}
                            << ((name.size() * 7 + (name.empty() ? 0 : static_cast<unsigned char>(name.back()))) % 64);
  // A clear bit proves the name new; a set bit only calls for comparing. "text" gives 4 * 7 + 116
  // = 144, bit 16, and so does "next".
  if ((mask & bit) != 0) {
    std::size_t begin = 0;
    for (const std::size_t end : ends) {
      if (std::string_view(text).substr(begin, end - begin) == name) return false;
      begin = end;
    }
  }
  // A 33rd distinct name is refused as a duplicate would be, which ends the pass.
  if (ends.size() == kMostMembers) return false;
  mask |= bit;
  text += name;
  ends.push_back(text.size());
  return true;
}

std::optional<StreamChunk> StreamChunkReader::read(std::string_view line) {
  open_.clear();
  Sax sax{*this, open_};
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(line.data(), line.data() + line.size(), &sax);
  } catch (const std::exception&) {
    ok = false;  // only an allocation failure: the full parse says what
  }
  // Members may come in any order, so a missing method or kind shows only once the whole line has
  // parsed.
  if (!ok || !sax.is_session_update || !sax.thought) return std::nullopt;
  StreamChunk chunk;
  chunk.thought = *sax.thought;
  // `text_` may still hold an earlier line's text, so it counts only when this pass has set it.
  if (sax.has_text) chunk.text = text_;
  return chunk;
}

}  // namespace vorn::acp
