// JSON reader: any bytes in; a value that is read must write back to a text
// the reader takes again and that writes the same way. A projected parse
// that gives its text back as it goes (the bytes given back overwritten)
// takes and refuses what the whole parse does, with the same error, and
// builds the whole value's named members.

#include "platform/json/json.hpp"

#include "fuzz/fuzz.hpp"
#include "platform/result/result.hpp"

namespace {

namespace json = vorn::platform::json;

// The members of a whole value that a projection names.
json::Json project(const json::Json& value, const json::Projection* rule) {
  if (rule == nullptr) return value;
  if (value.is_array()) {
    json::Json out = json::Json::array();
    for (const auto& e : value) out.push_back(project(e, rule));
    return out;
  }
  if (!value.is_object()) return value;
  json::Json out = json::Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    const auto m = rule->members.find(it.key());
    if (m != rule->members.end()) out[it.key()] = project(*it, m->second.whole ? nullptr : &m->second);
  }
  return out;
}

void check_projected(std::string_view text, const vorn::Result<json::Json, json::JsonError>& whole) {
  static const json::Projection rule =
      json::Projection().keep({"a"}).keep({"b", "c"}).keep({"items", "metadata", "name"}).keep({"items", "x"});
  std::string given_back(text);
  std::size_t given = 0;
  json::ParseOptions options;
  options.projection = &rule;
  options.give_back_step = 1;
  options.give_back = [&](std::size_t below) {
    vorn::fuzz::check(below >= given && below <= text.size(), "text given back out of order", text);
    for (; given < below; ++given) given_back[given] = given % 2 ? '\n' : '\xff';
  };
  auto part = json::parse(given_back, options);
  vorn::fuzz::check(part.has_value() == whole.has_value(), "projected parse disagrees on", text);
  if (!whole) {
    vorn::fuzz::check(part.error().message() == whole.error().message(), "projected parse's error differs", text);
    return;
  }
  vorn::fuzz::check(*part == project(*whole, &rule), "projected parse built other members", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vorn::fuzz::as_text(data, size);

  auto value = json::parse(text);
  check_projected(text, value);
  auto ordered = json::parse_ordered(text);
  vorn::fuzz::check(value.has_value() == ordered.has_value(), "parse and parse_ordered disagree on", text);
  if (!value) {
    (void)value.error().message();
    return 0;
  }
  const auto written = json::dump(*value);
  auto again = json::parse(written);
  vorn::fuzz::check(again.has_value(), "written value not readable", written);
  vorn::fuzz::check(json::dump(*again) == written, "writing is not stable", written);

  const auto written_ordered = json::dump(*ordered, 2);
  vorn::fuzz::check(json::parse_ordered(written_ordered).has_value(), "written ordered value not readable",
                    written_ordered);

  // Collecting duplicates instead of refusing them takes every text the
  // strict form takes.
  std::vector<std::string> duplicates;
  json::ParseOptions lenient;
  lenient.duplicate_keys = &duplicates;
  vorn::fuzz::check(json::parse(text, lenient).has_value(), "lenient parse refused", text);
  vorn::fuzz::check(duplicates.empty(), "duplicates in a strictly read text", text);
  return 0;
}
