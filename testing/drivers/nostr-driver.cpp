// Test driver for the Nostr layer: one JSON command per line on stdin, one
// JSON answer per line on stdout ({"ok":true,...} or {"ok":false,"error":...}).
// Commands ("op"): pubkey, sign, verify, serialize, nip44_conversation_key,
// nip44_encrypt, nip44_decrypt, nip98_header, nip98_validate, nip19_encode,
// nip19_decode. Keys are test keys given by the caller.

#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/encoding/hex.hpp"
#include "platform/encoding/nip19.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip44.hpp"
#include "platform/nostr/nip98.hpp"

namespace nostr = vorn::platform::nostr;
namespace enc = vorn::platform::encoding;
using nlohmann::json;

namespace {

// An answer is built as text so that an event appears exactly as to_json wrote it.
std::string ok(const json& fields = json::object(), const std::string* event_json = nullptr) {
  // Works on a copy, since `fields` may be the shared default argument or a temporary.
  json out = fields;
  out["ok"] = true;
  // An indent of -1 keeps the answer on one line, which the line-based protocol depends on. The
  // replace handler substitutes invalid UTF-8 where the default handler would throw.
  std::string text = out.dump(-1, ' ', false, json::error_handler_t::replace);
  if (event_json != nullptr) {
    // Takes off the closing brace and splices the event in as raw text: {"ok":true} becomes
    // {"ok":true,"event":{...}}. The leading comma is always right because "ok" has just been
    // added, so the object is never empty.
    text.pop_back();
    text += ",\"event\":" + *event_json + "}";
  }
  return text;
}

// Uses the replace handler too, because a message may quote bad bytes from the command. main calls
// this from its catch block, where another exception would end the program.
std::string fail(const std::string& message) {
  return json{{"ok", false}, {"error", message}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A command without tags gives an empty list. A tag that is not an array of strings makes get
// throw, which main reports as a bad command.
std::vector<nostr::Tag> tags_of(const json& cmd) {
  std::vector<nostr::Tag> tags;
  for (const auto& tag : cmd.value("tags", json::array())) tags.push_back(tag.get<std::vector<std::string>>());
  return tags;
}

// Failures leave in two ways. Errors returned by the library are turned into an answer by fail
// right here, while a missing field or a wrong type throws out of at() or get() and is caught in
// main.
std::string run(const json& cmd) {
  const std::string op = cmd.at("op").get<std::string>();
  // Both lookups are lambdas so that the fields are read only by the operations that call them;
  // "verify" or "nip19_decode" can leave out "secret" and "pubkey".
  const auto secret = [&]() { return nostr::SecretKey::parse(cmd.at("secret").get<std::string>()); };
  const auto peer = [&]() { return nostr::PublicKey::parse(cmd.at("pubkey").get<std::string>()); };

  if (op == "pubkey") {
    auto key = secret();
    if (!key) return fail(key.error().message());
    return ok({{"pubkey", key->public_key().to_hex()}, {"npub", key->public_key().to_npub()}});
  }
  if (op == "sign") {
    auto key = secret();
    if (!key) return fail(key.error().message());
    nostr::UnsignedEvent draft;
    draft.kind = cmd.at("kind").get<std::uint16_t>();
    draft.tags = tags_of(cmd);
    draft.content = cmd.value("content", "");
    draft.allow_self_tagging = cmd.value("allow_self_tagging", false);
    // The time must come with the command; the driver does not fall back to the clock.
    auto event = nostr::sign(draft, *key, cmd.at("created_at").get<std::int64_t>());
    if (!event) return fail(event.error().message());
    // ok receives only a pointer to this text, so it has to be a named variable that lives until
    // the call returns.
    const std::string wire = nostr::to_json(*event);
    return ok(json::object(), &wire);
  }
  if (op == "verify") {
    // The event is given as a string holding its JSON, not as a nested object, so the parser sees
    // the caller's exact text and not a version written out again by this driver.
    auto event = nostr::event_from_json(cmd.at("event_json").get<std::string>());
    if (!event) return fail(event.error().message());
    if (auto r = nostr::verify(*event); !r) return fail(r.error().message());
    return ok({{"id", event->id}});
  }
  if (op == "serialize") {
    // The public key is passed on as the text given, without going through PublicKey::parse, and
    // no secret is needed since nothing is signed.
    const std::string text =
        nostr::canonical_serialization(cmd.at("pubkey").get<std::string>(), cmd.at("created_at").get<std::int64_t>(),
                                       cmd.at("kind").get<std::uint32_t>(), tags_of(cmd), cmd.value("content", ""));
    return ok({{"serialized", text}});
  }
  // The three operations share the same start: own secret and the other side's public key give the
  // conversation key, which is either the answer itself or the key for the encryption or
  // decryption below.
  if (op == "nip44_conversation_key" || op == "nip44_encrypt" || op == "nip44_decrypt") {
    auto key = secret();
    if (!key) return fail(key.error().message());
    auto other = peer();
    if (!other) return fail(other.error().message());
    auto ck = nostr::nip44::conversation_key(*key, *other);
    if (!ck) return fail(ck.error().message());
    if (op == "nip44_conversation_key") return ok({{"conversation_key", enc::hex_encode(ck->bytes())}});
    if (op == "nip44_encrypt") {
      const std::string plaintext = cmd.at("plaintext").get<std::string>();
      auto payload = nostr::nip44::encrypt(*ck, plaintext);
      // A given nonce replaces the payload made just above, which lets a test compare against a
      // fixed expected ciphertext. It must decode to exactly 32 bytes, that is 64 hex digits.
      if (cmd.contains("nonce")) {
        auto nonce = enc::hex_decode_fixed<32>(cmd.at("nonce").get<std::string>());
        if (!nonce) return fail(nonce.error().message());
        payload = nostr::nip44::encrypt(*ck, plaintext, *nonce);
      }
      if (!payload) return fail(payload.error().message());
      return ok({{"payload", *payload}});
    }
    auto plaintext = nostr::nip44::decrypt(*ck, cmd.at("payload").get<std::string>());
    if (!plaintext) return fail(plaintext.error().message());
    return ok({{"plaintext", *plaintext}});
  }
  if (op == "nip98_header") {
    auto key = secret();
    if (!key) return fail(key.error().message());
    nostr::nip98::HttpAuthRequest request{cmd.at("url").get<std::string>(), cmd.at("method").get<std::string>(),
                                          std::nullopt, tags_of(cmd)};
    // No body and an empty body are different requests: the field stays nullopt unless the command
    // has "body", even if its value is "".
    if (cmd.contains("body")) request.body = cmd.at("body").get<std::string>();
    auto header = nostr::nip98::authorization_header(*key, request, cmd.at("created_at").get<std::int64_t>());
    if (!header) return fail(header.error().message());
    return ok({{"header", *header}});
  }
  if (op == "nip98_validate") {
    // The current time is part of the command, so a test can validate an old header as of any
    // moment it picks. As in nip98_header, the body is set only when the command names one.
    nostr::nip98::Expectation expected{cmd.at("url").get<std::string>(), cmd.at("method").get<std::string>(),
                                       std::nullopt, cmd.at("now").get<std::int64_t>()};
    if (cmd.contains("body")) expected.body = cmd.at("body").get<std::string>();
    auto event = nostr::nip98::validate_header(cmd.at("header").get<std::string>(), expected);
    if (!event) return fail(event.error().message());
    const std::string wire = nostr::to_json(*event);
    return ok(json::object(), &wire);
  }
  if (op == "nip19_encode") {
    const std::string type = cmd.at("type").get<std::string>();
    // These three types carry just 32 bytes, so they share one form with a single hex field. The
    // check here closes the list, which lets the conditional below treat whatever is left as
    // "note".
    if (type == "nsec" || type == "npub" || type == "note") {
      auto bytes = enc::hex_decode_fixed<32>(cmd.at("hex").get<std::string>());
      if (!bytes) return fail(bytes.error().message());
      const std::string value = type == "nsec"   ? enc::encode_nsec(*bytes)
                                : type == "npub" ? enc::encode_npub(*bytes)
                                                 : enc::encode_note(*bytes);
      return ok({{"value", value}});
    }
    if (type == "naddr") {
      auto value =
          enc::encode_naddr({cmd.at("identifier").get<std::string>(), cmd.at("pubkey").get<std::string>(),
                             cmd.at("kind").get<std::uint32_t>(), cmd.value("relays", std::vector<std::string>{})});
      if (!value) return fail(value.error().message());
      return ok({{"value", *value}});
    }
    if (type == "nevent") {
      // Author and kind start out as nullopt and are set only if the command has them, so a
      // pointer with neither can be encoded too.
      enc::EventPointer p{cmd.at("id").get<std::string>(), cmd.value("relays", std::vector<std::string>{}),
                          std::nullopt, std::nullopt};
      if (cmd.contains("author")) p.author = cmd.at("author").get<std::string>();
      if (cmd.contains("kind")) p.kind = cmd.at("kind").get<std::uint32_t>();
      auto value = enc::encode_nevent(p);
      if (!value) return fail(value.error().message());
      return ok({{"value", *value}});
    }
    return fail("unknown nip19 type: " + type);
  }
  if (op == "nip19_decode") {
    const std::string type = cmd.at("type").get<std::string>();
    const std::string value = cmd.at("value").get<std::string>();
    if (type == "nsec" || type == "npub" || type == "note") {
      // The decoder is picked by the "type" in the command, not by the prefix of the value.
      auto bytes = type == "nsec"   ? enc::decode_nsec(value)
                   : type == "npub" ? enc::decode_npub(value)
                                    : enc::decode_note(value);
      if (!bytes) return fail(bytes.error().message());
      return ok({{"hex", enc::hex_encode(*bytes)}});
    }
    if (type == "naddr") {
      auto p = enc::decode_naddr(value);
      if (!p) return fail(p.error().message());
      return ok({{"identifier", p->identifier}, {"pubkey", p->pubkey}, {"kind", p->kind}, {"relays", p->relays}});
    }
    if (type == "nevent") {
      auto p = enc::decode_nevent(value);
      if (!p) return fail(p.error().message());
      json out{{"id", p->id}, {"relays", p->relays}};
      // An absent author or kind is left out of the answer instead of being written as null,
      // mirroring how nevent is encoded above.
      if (p->author) out["author"] = *p->author;
      if (p->kind) out["kind"] = *p->kind;
      return ok(out);
    }
    return fail("unknown nip19 type: " + type);
  }
  return fail("unknown op: " + op);
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    // An empty line gets no answer, so a caller that pairs answers with commands must not count
    // it.
    if (line.empty()) continue;
    std::string answer;
    try {
      // Parsing sits inside the try as well, so a line that is not JSON gets an ordinary "bad
      // command" answer and the loop carries on with the next line.
      answer = run(json::parse(line));
    } catch (const std::exception& e) {
      answer = fail(std::string("bad command: ") + e.what());
    }
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fputc('\n', stdout);
  }
  // Reached when the input ends. Failed commands do not affect the status; they show only in their
  // answers.
  return 0;
}
