#pragma once
// What both client implementations (libcurl's and Boost.Beast's) share: the
// checks of a request before it goes out, the body limits of an answer and
// the shape of an error. Private to platform/http.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace vorn::platform::http::detail {

// Why the request's own headers cannot be sent, if they cannot. Never shows
// a header's value: it may be a credential.
std::optional<std::string> invalid_request_headers(const Headers& headers);

// The raw text of a URL that did not parse, as an error may show it: cut
// before its query or fragment (a token may sit there), and not at all when
// it has user information.
std::string describe_unparsed_url(std::string_view raw);

// Why the request must not go out: a held secret it does not name as
// allowed stands in its URL, a header or its body ("the request's body
// holds one of this run's secrets; nothing was sent").
std::optional<std::string> carries_held_secret(const Request& request);

HttpError make_error(ErrorKind kind, std::string detail, std::string url);

// The body that goes out with the request: shared_body when set, else body.
const std::string& request_body(const Request& request);
// POST, PUT and PATCH always send one, HEAD never, the others when it is
// not empty.
bool sends_body(const Request& request);

// The body limit for an answer of this status.
std::optional<std::uint64_t> body_limit(const Request& request, int status);

// Whether an answer's head lets its body be refused by its declared length
// alone: HEAD, 204 and 304 answers declare a length they do not send, and a
// redirect that is followed has its body skipped.
bool body_follows(const Request& request, int status);

// The declared length of `content_length` when it passes `limit` (the
// largest value when the number itself overflows); nullopt when it does not
// pass or is not a number.
std::optional<std::uint64_t> declared_over_limit(std::string_view content_length, std::uint64_t limit);

// Appends a piece of an answer's body read into memory. A body that may
// not pass `limit` never takes more room than the limit: past its first
// megabyte it is given room for the whole limit at once (pages it never
// writes cost nothing), where growing by doubling would, at its last step,
// hold the old copy beside a new one of twice its size. The caller has
// checked that the piece does not take it past the limit.
void append_body(std::string& body, std::string_view piece, std::optional<std::uint64_t> limit);

// The error of a transfer that failed, with the status of an answer whose
// head arrived whole when only its body was lost.
void keep_status_of_lost_body(HttpError& error, bool head_complete, int status);

// What a kept-alive connection that closed unanswered reports when the
// request may not be sent again.
inline constexpr std::string_view kClosedWithoutAnswer = "the connection closed without an answer";

}  // namespace vorn::platform::http::detail
