#pragma once
// JSON text written the way JavaScript's JSON.stringify writes it, for
// writers that build JSON by hand (canonical Nostr events, memory records)
// and for dump(). No nlohmann here.

#include <string>
#include <string_view>

namespace vorn::platform::json {

// How a string is escaped beyond what JSON requires.
enum class StringEscape {
  Plain,
  // "<", ">" and "&" as \u003c \u003e \u0026, and U+2028, U+2029 as
  // \u2028 \u2029, as encoders that keep a line safe to embed in HTML and
  // JavaScript write them.
  MarkupSafe,
};

// Appends s as a JSON string: '"', '\\' and the C0 controls escaped (the
// short forms \b \f \n \r \t where JSON has them, \u00xx in lowercase
// otherwise), and what `escape` adds; every other byte copied as it is.
// The caller passes valid UTF-8.
void append_string(std::string& out, std::string_view s, StringEscape escape = StringEscape::Plain);

// Appends v as JSON.stringify writes a number: the shortest decimal that
// reads back as v, in plain notation for magnitudes from 1e-6 up to below
// 1e21 and as d.ddde±n outside (0.00001, 1.5e-7, 1e+21, 100, -0 as 0);
// NaN and the infinities as null.
void append_number(std::string& out, double v);
std::string number_text(double v);

}  // namespace vorn::platform::json
