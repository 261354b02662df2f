/*
 * Turns kubeconfig YAML into a merged Kubeconfig, and that back into one self-contained JSON
 * document. load_default picks the files from the environment, and load_files then reads, parses
 * and merges them one after another, stopping at the first failure. Parsing copies text out of the
 * YAML tree into entries and stamps each cluster and user with its file's directory, because after
 * merging that is the only record of where relative paths start. Certificate and key paths stay
 * unread until flattened_view resolves them and embeds the contents. An empty string stands for
 * "not set" throughout.
 */
#include "platform/kube/kubeconfig.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <system_error>

#include "platform/encoding/base64.hpp"
#include "platform/fs/fs.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"
#include "platform/yaml/yaml.hpp"

namespace vorn::platform::kube {
namespace {

namespace fs = std::filesystem;

std::unexpected<KubeconfigError> fail(std::string text) { return std::unexpected(KubeconfigError{std::move(text)}); }

using yaml::Node;

// The value of `key` in a mapping (the last when it repeats), or null.
const Node* member(const Node& map, std::string_view key) {
  const Node* found = nullptr;
  // Answering null for a node that is not a mapping lets callers look inside list items without
  // checking their kind first.
  if (!map.is_mapping()) return nullptr;
  for (const auto& [k, v] : map.pairs) {
    if (k->is_scalar() && k->value == key) found = v.get();
  }
  return found;
}

// An absent key and a value that is a list or a mapping both come back as the empty string, so
// callers cannot tell them apart. The scalar's text is returned without conversion to a number or
// boolean.
std::string scalar(const Node& map, std::string_view key) {
  const Node* v = member(map, key);
  if (v == nullptr || !v->is_scalar()) return {};
  return v->value;
}

// A boolean as kubectl reads one. Its YAML reader is YAML 1.1's, so beside
// true and false it takes y, yes, on and n, no, off (each in three cases);
// null is false. Anything else, a quoted "true" among them, is not one, and
// kubectl then refuses to load the file.
std::optional<bool> kubectl_bool(const Node& v) {
  if (v.is_null()) return false;
  if (!v.is_scalar()) return std::nullopt;
  if (const auto b = yaml::as_bool(v)) return b;
  // The words below count only when written without quotes: plain yes is true, while a quoted
  // "yes" is a string and so not a boolean.
  if (!v.plain) return std::nullopt;
  // Only these spellings match. A mixed form such as yEs falls through to nullopt, which flag
  // reports as a wrong type.
  static constexpr std::array<std::string_view, 8> kTrue = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::array<std::string_view, 8> kFalse = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  if (std::ranges::find(kTrue, v.value) != kTrue.end()) return true;
  if (std::ranges::find(kFalse, v.value) != kFalse.end()) return false;
  return std::nullopt;
}

// The boolean at `key` of `map` (false when it is absent). One that is not
// a boolean is told in `refused`, the first such only, with kubectl's words
// for it: `field` is the key's place in its schema
// ("Cluster.clusters.cluster").
bool flag(const Node& map, std::string_view key, const std::string& where, std::string_view field,
          std::optional<std::string>& refused) {
  const Node* v = member(map, key);
  if (v == nullptr) return false;
  if (const auto b = kubectl_bool(*v)) return *b;
  // An earlier refusal is kept, so the message names the first bad value in the order
  // parse_kubeconfig reads them, which need not be their order in the file.
  if (!refused) {
    // Names the value's type in JSON terms. Plain 1.5 is a "number" and a quoted "true" a
    // "string"; null needs no case, since kubectl_bool has already taken it as false.
    const std::string_view kind = v->is_sequence()                 ? "array"
                                  : v->is_mapping()                ? "object"
                                  : v->plain && yaml::as_float(*v) ? "number"
                                                                   : "string";
    // The field and key join into one path: "Cluster.clusters.cluster" and "disable-compression"
    // are told as Cluster.clusters.cluster.disable-compression.
    refused = where + " sets " + std::string(key) + " to " + yaml::describe(*v) + yaml::at(v->mark) +
              ", which is not a boolean; kubectl refuses to load this file too (json: cannot unmarshal " +
              std::string(kind) + " into Go struct field " + std::string(field) + "." + std::string(key) +
              " of type bool). Write true or false, without quotes.";
  }
  // This false only lets the reading go on. The caller must look at `refused` before using the
  // result, as parse_kubeconfig does at its end.
  return false;
}

// A YAML value as kubectl turns it into JSON: plain scalars as YAML 1.1
// reads them (booleans as kubectl_bool, numbers, null), quoted ones as text,
// a key written twice as its last value.
json::Json as_json(const Node& n) {
  switch (n.kind) {
    case Node::Kind::null:
      return nullptr;
    case Node::Kind::sequence: {
      json::Json out = json::Json::array();
      for (const auto& item : n.items) out.push_back(as_json(*item));
      return out;
    }
    case Node::Kind::mapping: {
      json::Json out = json::Json::object();
      // A key that is itself a list or mapping has no text, so its value is stored under the empty
      // name.
      for (const auto& [k, v] : n.pairs) out[k->is_scalar() ? k->value : std::string()] = as_json(*v);
      return out;
    }
    case Node::Kind::scalar:
      break;
  }
  // Only plain scalars are given a type: plain on becomes true, a quoted "on" stays text. Integers
  // are tried before floats, so that a whole number is not turned into a floating-point one, and
  // whatever matches nothing is kept as text.
  if (n.plain) {
    if (const auto b = kubectl_bool(n)) return *b;
    if (const auto i = yaml::as_int(n)) return *i;
    if (const auto u = yaml::as_uint(n)) return *u;
    if (const auto f = yaml::as_float(n)) return *f;
  }
  return n.value;
}

// Reads the exec block without judging it: a missing command or version is left empty here, and
// only a wrongly typed provideClusterInfo is recorded in `refused`.
ExecConfig read_exec(const Node& node, const std::string& who, std::optional<std::string>& refused) {
  ExecConfig e;
  e.api_version = scalar(node, "apiVersion");
  e.command = scalar(node, "command");
  if (const Node* args = member(node, "args"); args != nullptr && args->is_sequence()) {
    // An argument that is not a scalar becomes an empty one instead of being dropped, so those
    // after it keep their positions.
    for (const auto& a : args->items) e.args.push_back(a->is_scalar() ? a->value : std::string());
  }
  if (const Node* env = member(node, "env"); env != nullptr && env->is_sequence()) {
    // Order and repeated names are kept, as the variables go into a vector and not a map.
    for (const auto& v : env->items) e.env.emplace_back(scalar(*v, "name"), scalar(*v, "value"));
  }
  e.install_hint = scalar(node, "installHint");
  e.provide_cluster_info =
      flag(node, "provideClusterInfo", who + "'s credential plugin", "ExecConfig.users.user.exec", refused);
  e.interactive_mode = scalar(node, "interactiveMode");
  return e;
}

// The scalars of a sequence (a lone scalar counts as a list of one).
std::vector<std::string> scalars(const Node* node) {
  std::vector<std::string> out;
  // Null is what member gives for an absent key, so its result can be passed straight in.
  if (node == nullptr) return out;
  if (node->is_scalar()) {
    out.push_back(node->value);
  } else if (node->is_sequence()) {
    for (const auto& item : node->items) out.push_back(item->is_scalar() ? item->value : std::string());
  }
  return out;
}

// The first name a list of named entries holds twice (a missing name counts
// as the empty one), which kubectl refuses rather than pick one.
std::optional<std::string> repeated_name(const Node& root, std::string_view list) {
  const Node* items = member(root, list);
  if (items == nullptr || !items->is_sequence()) return std::nullopt;
  std::set<std::string> seen;
  for (const auto& item : items->items) {
    // Skips the same items as each_named does, so each entry that is later read has had its name
    // checked here.
    if (!item->is_mapping()) continue;
    std::string name = scalar(*item, "name");
    if (!seen.insert(name).second) return name;
  }
  return std::nullopt;
}

// Each named entry of a list, with its body (an empty mapping when absent).
template <class F>
void each_named(const Node& root, std::string_view list, std::string_view body, F&& f) {
  // Static, so the reference handed to the callback is valid for entries without a body. Such an
  // entry is still reported, and ends up with its name and empty fields.
  static const Node kEmpty{Node::Kind::mapping};
  const Node* items = member(root, list);
  if (items == nullptr || !items->is_sequence()) return;
  for (const auto& item : items->items) {
    if (!item->is_mapping()) continue;
    const Node* b = member(*item, body);
    f(scalar(*item, "name"), b != nullptr && b->is_mapping() ? *b : kEmpty);
  }
}

}  // namespace

fs::path resolve(const fs::path& origin, const std::string& path) {
  // Without this, an unset path would resolve to the origin directory itself and look like a file
  // reference.
  if (path.empty()) return {};
  const fs::path p(path);
  if (p.is_absolute() || origin.empty()) return p.lexically_normal();
  return (origin / p).lexically_normal();
}

// Checks the document's shape and its names first, then reads the three lists into entries. Paths
// are stored as written beside `origin`; no file they name is opened here.
vorn::Result<Kubeconfig, KubeconfigError> parse_kubeconfig(std::string_view yaml_text, const fs::path& origin) {
  Kubeconfig out;
  auto parsed = yaml::parse(yaml_text);
  if (!parsed) return fail(parsed.error().text);
  // A reference into the tree that `parsed` holds, so `parsed` has to outlive all the reading
  // below. The entries copy what they keep.
  const Node& root = **parsed;
  // An empty document is a valid configuration that defines nothing, so one empty file in a
  // KUBECONFIG list does not fail the rest.
  if (root.is_null()) return out;
  if (!root.is_mapping()) return fail("the document is not a mapping");
  // Done before any entry is stored, because emplace below would silently keep the first of two
  // equal names. The same name in two different files is no error; merge_into settles that.
  for (const auto& [list, what] : {std::pair{"clusters", "cluster"}, {"users", "user"}, {"contexts", "context"}}) {
    if (auto twice = repeated_name(root, list)) {
      return fail(std::string(what) + " " + text::quoted(*twice) +
                  " is defined twice; kubectl refuses a kubeconfig file that repeats a name, so remove one of them");
    }
  }
  out.current_context = scalar(root, "current-context");
  // A value of the wrong type anywhere in the file: kubectl loads none of it.
  std::optional<std::string> refused;
  // The value itself is not kept; it is read only so that a wrong type here refuses the file like
  // one anywhere else.
  if (const Node* preferences = member(root, "preferences"); preferences != nullptr) {
    (void)flag(*preferences, "colors", "the preferences", "Preferences.preferences", refused);
  }
  each_named(root, "clusters", "cluster", [&](const std::string& name, const Node& c) {
    ClusterEntry e;
    const std::string where = "cluster " + text::quoted(name);
    e.server = scalar(c, "server");
    e.certificate_authority = scalar(c, "certificate-authority");
    e.certificate_authority_data = scalar(c, "certificate-authority-data");
    e.insecure_skip_tls_verify = flag(c, "insecure-skip-tls-verify", where, "Cluster.clusters.cluster", refused);
    e.disable_compression = flag(c, "disable-compression", where, "Cluster.clusters.cluster", refused);
    e.tls_server_name = scalar(c, "tls-server-name");
    e.proxy_url = scalar(c, "proxy-url");
    if (const Node* extensions = member(c, "extensions"); extensions != nullptr && extensions->is_sequence()) {
      for (const auto& x : extensions->items) {
        // An item that is not a mapping has an empty name and is passed over. The search ends at
        // the first match, even if that one has no "extension" and leaves exec_extension unset.
        if (scalar(*x, "name") != "client.authentication.k8s.io/exec") continue;
        if (const Node* value = member(*x, "extension")) e.exec_extension = as_json(*value);
        break;
      }
    }
    e.origin = origin;
    out.clusters.emplace(name, std::move(e));
  });
  each_named(root, "users", "user", [&](const std::string& name, const Node& u) {
    UserEntry e;
    e.client_certificate = scalar(u, "client-certificate");
    e.client_certificate_data = scalar(u, "client-certificate-data");
    e.client_key = scalar(u, "client-key");
    e.client_key_data = scalar(u, "client-key-data");
    e.token = scalar(u, "token");
    e.token_file = scalar(u, "tokenFile");
    e.username = scalar(u, "username");
    e.password = scalar(u, "password");
    // An exec that is null or not a mapping leaves e.exec unset, which means the user has no
    // credential plugin at all, as opposed to one with empty fields.
    if (const Node* exec = member(u, "exec"); exec != nullptr && exec->is_mapping()) {
      e.exec = read_exec(*exec, "user " + text::quoted(name), refused);
    }
    if (const Node* provider = member(u, "auth-provider"); provider != nullptr && provider->is_mapping()) {
      e.auth_provider = scalar(*provider, "name");
      if (const Node* c = member(*provider, "config"); c != nullptr && c->is_mapping()) {
        for (const auto& [k, v] : c->pairs) {
          // Only scalar settings fit the string map; a nested value is left out.
          if (k->is_scalar() && v->is_scalar()) e.auth_provider_config[k->value] = v->value;
        }
      }
    }
    e.impersonate = scalar(u, "as");
    e.impersonate_uid = scalar(u, "as-uid");
    e.impersonate_groups = scalars(member(u, "as-groups"));
    if (const Node* extra = member(u, "as-user-extra"); extra != nullptr && extra->is_mapping()) {
      for (const auto& [k, v] : extra->pairs) {
        // A key whose value is null or a mapping is kept with an empty list.
        if (k->is_scalar()) e.impersonate_extra[k->value] = scalars(v.get());
      }
    }
    e.origin = origin;
    out.users.emplace(name, std::move(e));
  });
  each_named(root, "contexts", "context", [&](const std::string& name, const Node& c) {
    out.contexts.emplace(name, ContextEntry{scalar(c, "cluster"), scalar(c, "user"), scalar(c, "namespace")});
  });
  // Looked at only now because the callbacks above return nothing and cannot stop the parse
  // themselves. Nothing read so far reaches the caller when it is set.
  if (refused) return fail(std::move(*refused));
  return out;
}

// Files must be merged in list order, since what is already in `into` wins. Entries are taken
// whole, never field by field: if the first file's user "dev" has a token and a later "dev" a
// certificate, the result has the token only.
void merge_into(Kubeconfig& into, const Kubeconfig& later) {
  if (into.current_context.empty()) into.current_context = later.current_context;
  for (const auto& [k, v] : later.clusters) into.clusters.emplace(k, v);
  for (const auto& [k, v] : later.users) into.users.emplace(k, v);
  for (const auto& [k, v] : later.contexts) into.contexts.emplace(k, v);
}

std::vector<fs::path> kubeconfig_files(const char* kubeconfig_env, const char* home) {
  std::vector<fs::path> out;
  // A KUBECONFIG that is set and not empty replaces the home file altogether, even when none of
  // its entries exists; load_files then fails on the empty list.
  if (kubeconfig_env != nullptr && *kubeconfig_env != '\0') {
    std::set<std::string> seen;
    std::string_view list(kubeconfig_env);
    while (true) {
      const auto colon = list.find(':');
      // With no colon left, substr(0, npos) takes the whole rest. For "a::b:a" the entries are a,
      // an empty one, b and a again, so a and b remain if both exist. Repeats are compared as
      // text, so two spellings of one path both stay.
      const std::string entry(list.substr(0, colon));
      if (!entry.empty() && seen.insert(entry).second) {
        // With an error code exists does not throw, and a path that cannot be checked is skipped
        // like a missing one.
        std::error_code ec;
        if (fs::exists(entry, ec)) out.emplace_back(entry);
      }
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
    return out;
  }
  if (home != nullptr && *home != '\0') {
    const fs::path path = fs::path(home) / ".kube" / "config";
    std::error_code ec;
    if (fs::exists(path, ec)) out.push_back(path);
  }
  return out;
}

vorn::Result<std::string, KubeconfigError> read_file_bytes(const fs::path& path, std::uint64_t limit) {
  // Looked at through the opened file and read with a bound: a FIFO would
  // block the deploy and a device such as /dev/zero never ends. Symbolic
  // links are followed, as mounted service-account tokens are links.
  auto bytes = platform::fs::read_regular_file(path.string(), limit, platform::fs::Links::follow);
  if (!bytes) {
    KubeconfigError e{"could not read " + path.string() + ": " + bytes.error().reason(limit)};
    // Set for this failure alone, so a caller can tell an oversized file from other read errors
    // without parsing the text.
    if (bytes.error().failure == platform::fs::BoundedReadFailure::too_large) e.too_large = bytes.error().size;
    return std::unexpected(std::move(e));
  }
  return std::move(*bytes);
}

vorn::Result<Kubeconfig, KubeconfigError> load_files(const std::vector<fs::path>& files) {
  if (files.empty())
    return fail("no kubeconfig found (KUBECONFIG names no existing file and ~/.kube/config is missing)");
  Kubeconfig merged;
  for (const fs::path& file : files) {
    // The limit is given explicitly because the default is the smaller one for credential files:
    // 16 MiB here against 1 MiB.
    auto text = read_file_bytes(file, kMaxKubeconfigBytes);
    // Passed on unchanged: the text already names the file, and rewrapping it through fail would
    // lose too_large. Parse errors do not know their file, so they get its name below.
    if (!text) return std::unexpected(std::move(text.error()));
    std::error_code ec;
    // Makes the origin independent of how the file was named: "config" opened from /work gets the
    // origin /work. If that fails, the path is used as given, and its parent may be empty, in
    // which case resolve leaves relative paths as they are.
    const fs::path absolute = fs::absolute(file, ec);
    auto one = parse_kubeconfig(*text, (ec ? file : absolute).parent_path());
    if (!one) return fail("could not parse " + file.string() + ": " + one.error().text);
    merge_into(merged, *one);
  }
  return merged;
}

vorn::Result<Kubeconfig, KubeconfigError> load_default() {
  // getenv gives null for an unset variable, which kubeconfig_files accepts for both arguments.
  return load_files(kubeconfig_files(std::getenv("KUBECONFIG"), std::getenv("HOME")));
}

// Builds each list from its map, so entries come out sorted by name, not in file order. Fields
// that are not set are mostly left out, and the first certificate or key file that cannot be read
// fails the whole view.
vorn::Result<json::OrderedJson, KubeconfigError> flattened_view(const Kubeconfig& config) {
  using J = json::OrderedJson;
  // A file reference becomes its content; inline data stays as written.
  const auto data = [](const fs::path& origin, const std::string& path,
                       const std::string& inline_data) -> vorn::Result<std::string, KubeconfigError> {
    // A path takes precedence: when both are set, the inline data is ignored. The path is resolved
    // against the entry's own origin, since merged entries may come from different directories.
    if (path.empty()) return inline_data;
    auto bytes = read_file_bytes(resolve(origin, path));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return encoding::base64_encode(*bytes);
  };
  J clusters = J::array();
  for (const auto& [name, c] : config.clusters) {
    J body = J::object();
    if (!c.server.empty()) body["server"] = c.server;
    if (!c.tls_server_name.empty()) body["tls-server-name"] = c.tls_server_name;
    if (c.insecure_skip_tls_verify) body["insecure-skip-tls-verify"] = true;
    if (c.disable_compression) body["disable-compression"] = true;
    auto ca = data(c.origin, c.certificate_authority, c.certificate_authority_data);
    if (!ca) return std::unexpected(std::move(ca.error()));
    // Empty both when neither form was given and when the named file has no bytes; the key is left
    // out in either case.
    if (!ca->empty()) body["certificate-authority-data"] = *ca;
    if (!c.proxy_url.empty()) body["proxy-url"] = c.proxy_url;
    clusters.push_back(J{{"name", name}, {"cluster", body}});
  }
  J users = J::array();
  for (const auto& [name, u] : config.users) {
    J body = J::object();
    auto cert = data(u.origin, u.client_certificate, u.client_certificate_data);
    if (!cert) return std::unexpected(std::move(cert.error()));
    if (!cert->empty()) body["client-certificate-data"] = *cert;
    auto key = data(u.origin, u.client_key, u.client_key_data);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!key->empty()) body["client-key-data"] = *key;
    if (!u.token.empty()) body["token"] = u.token;
    if (!u.token_file.empty()) body["tokenFile"] = u.token_file;
    if (!u.username.empty()) body["username"] = u.username;
    if (!u.password.empty()) body["password"] = u.password;
    if (!u.auth_provider.empty()) {
      J provider{{"name", u.auth_provider}};
      if (!u.auth_provider_config.empty()) provider["config"] = u.auth_provider_config;
      body["auth-provider"] = provider;
    }
    if (!u.impersonate.empty()) body["as"] = u.impersonate;
    if (!u.impersonate_uid.empty()) body["as-uid"] = u.impersonate_uid;
    if (!u.impersonate_groups.empty()) body["as-groups"] = u.impersonate_groups;
    if (!u.impersonate_extra.empty()) body["as-user-extra"] = u.impersonate_extra;
    if (u.exec) {
      J exec = J::object();
      exec["command"] = u.exec->command;
      if (!u.exec->args.empty()) exec["args"] = u.exec->args;
      if (!u.exec->env.empty()) {
        J env = J::array();
        // Written back as the list of name and value objects that read_exec takes, so order and
        // repeats survive.
        for (const auto& [n, v] : u.exec->env) env.push_back(J{{"name", n}, {"value", v}});
        exec["env"] = env;
      }
      exec["apiVersion"] = u.exec->api_version;
      if (!u.exec->install_hint.empty()) exec["installHint"] = u.exec->install_hint;
      exec["provideClusterInfo"] = u.exec->provide_cluster_info;
      // A mode that was not given is written out as IfAvailable, so the view differs here from the
      // stored entry, which stays empty.
      exec["interactiveMode"] = u.exec->interactive_mode.empty() ? "IfAvailable" : u.exec->interactive_mode;
      body["exec"] = exec;
    }
    users.push_back(J{{"name", name}, {"user", body}});
  }
  J contexts = J::array();
  for (const auto& [name, c] : config.contexts) {
    // A context with nothing set still appears, with an empty body, so its name is not lost.
    J body = J::object();
    if (!c.cluster.empty()) body["cluster"] = c.cluster;
    if (!c.user.empty()) body["user"] = c.user;
    if (!c.namespace_.empty()) body["namespace"] = c.namespace_;
    contexts.push_back(J{{"name", name}, {"context", body}});
  }
  return J{
      {"clusters", clusters}, {"users", users}, {"contexts", contexts}, {"current-context", config.current_context}};
}

}  // namespace vorn::platform::kube
