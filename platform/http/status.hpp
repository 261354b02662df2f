#pragma once
// HTTP status codes as text.

#include <string>
#include <string_view>

namespace vorn::platform::http {

// The standard reason phrase ("Too Many Requests"), empty for codes without one.
std::string_view reason_phrase(int status);
// "429 Too Many Requests"; the bare number for codes without a phrase.
std::string status_text(int status);

}  // namespace vorn::platform::http
