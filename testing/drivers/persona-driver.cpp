// Test driver for the persona file reader: one JSON string (a persona
// file's whole text) per line on stdin, one JSON answer per line on stdout:
// {"persona": the persona's JSON form} or {"error": the reader's message}.

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"
#include "vorn-persona/src/persona.hpp"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto input = nlohmann::json::parse(line).get<std::string>();
    nlohmann::json out;
    if (auto persona = vorn::persona::parse_persona_md(input)) {
      out = {{"persona", nlohmann::json::parse(vorn::platform::json::dump(vorn::persona::to_json(*persona)))}};
    } else {
      out = {{"error", persona.error().message()}};
    }
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << std::flush;
  }
  return 0;
}
