/*
 * Reads the sidecar's options from left to right into a deadline in seconds, or into the text and
 * status the process should end with. If the option is repeated, the last value wins.
 */
#include "tarvel/vorn-backend-modal/sidecar/command_line.hpp"

#include <charconv>
#include <optional>

#include "platform/result/result.hpp"

namespace vorn::modal_sidecar {

std::string usage_text() {
  return "Usage of vorn-modal-sidecar:\n"
         "  -deadline-secs uint\n"
         "    \toverall operation deadline in seconds (default 600)\n";
}

namespace {

std::unexpected<CommandLineExit> malformed(const std::string& reason) {
  return std::unexpected(CommandLineExit{2, reason + "\n" + usage_text()});
}

}  // namespace

vorn::Result<std::uint64_t, CommandLineExit> parse_command_line(const std::vector<std::string>& args) {
  std::uint64_t deadline = kDefaultDeadlineSecs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is too short to be an option, so it ends them just as a plain word does.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    // --deadline-secs=30 becomes deadline-secs=30 here and is split below into the name and the
    // value 30.
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    // Catches forms such as ---x, which leaves -x, and -=5, which leaves =5.
    if (name.empty() || name[0] == '-' || name[0] == '=') return malformed("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") return std::unexpected(CommandLineExit{0, usage_text()});
    if (name != "deadline-secs") return malformed("flag provided but not defined: -" + name);
    if (!value) {
      if (i + 1 == args.size()) return malformed("flag needs an argument: -" + name);
      // Takes the next argument whatever it looks like: after -deadline-secs, "-5" is the value,
      // and the unsigned parse then refuses it.
      value = args[++i];
    }
    std::uint64_t parsed = 0;
    const char* first = value->data();
    const char* last = first + value->size();
    auto [end, ec] = std::from_chars(first, last, parsed);
    // On overflow from_chars still consumes all the digits, so a number that is too long passes
    // this test and is reported as out of range below, while 12x stops early and is a parse error.
    if (value->empty() || ec == std::errc::invalid_argument || end != last) {
      return malformed("invalid value \"" + *value + "\" for flag -" + name + ": parse error");
    }
    if (ec == std::errc::result_out_of_range) {
      return malformed("invalid value \"" + *value + "\" for flag -" + name + ": value out of range");
    }
    deadline = parsed;
  }
  return deadline;
}

}  // namespace vorn::modal_sidecar
