#include "tw-protocol/src/approval.hpp"

#include <sodium.h>

#include <algorithm>

#include "tw-protocol/src/rpc/jobs.hpp"

namespace tw_protocol::approval {

namespace {

// The text at `pointer` in `params`, or nullptr.
const std::string* text_at(const json::Value& params, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &params;
  for (std::string_view key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur->is_string() ? &cur->get_ref<const std::string&>() : nullptr;
}

bool text_is(const json::Value& params, std::initializer_list<std::string_view> path, std::string_view want) {
  const std::string* s = text_at(params, path);
  return s && *s == want;
}

// The text at path[depth..] in the value the reader stands on, consuming it.
std::optional<std::string> read_text_at(json::Reader& r, const std::string_view* path, const std::string_view* end) {
  const json::Token next = r.peek();
  if (path == end) {
    if (next == json::Token::String) return r.read_string("a string");
    r.skip_value();
    return std::nullopt;
  }
  if (next != json::Token::Object) {
    r.skip_value();
    return std::nullopt;
  }
  std::optional<std::string> found;
  r.begin_object("an object");
  std::string_view key;
  while (r.next_key(key)) {
    if (key == *path)
      found = read_text_at(r, path + 1, end);  // a repeated key: the last one counts
    else
      r.skip_value();
  }
  return found;
}

bool text_is(const json::RawText& params, std::initializer_list<std::string_view> path, std::string_view want) {
  const auto s = approval::text_at(params, path);
  return s && *s == want;
}

// The job a `jobs.save` carries, or none when its params do not decode.
std::optional<rpc::jobs::SaveJob> decoded_save(const json::Value& params) {
  if (!params.is_object() && !params.is_array()) return std::nullopt;
  try {
    return json::read_value<rpc::jobs::SaveJob>(params);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
std::optional<rpc::jobs::SaveJob> decoded_save(const json::RawText& params) {
  try {
    return json::read_text<rpc::jobs::SaveJob>(params.text, json::Options{json::Duplicates::LastWins});
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

constexpr std::string_view kAlways[] = {
    "devices.revoke",    "devices.set_role",     "jobs.run_now",         "pairing.confirm",
    "screen.click",      "screen.clipboard_get", "screen.clipboard_set", "screen.stream",
    "screen.type",       "share.accept",         "share.extend",         "share.invite",
    "share.join",        "share.peer_update",    "share.set_rules",      "share.verify",
    "trust.add",         "trust.dismiss",        "trust.remove",         "update.install",
};
static_assert(std::ranges::is_sorted(kAlways));

// Scheduled jobs: whether the job a `jobs.save` carries runs a shell command
// or an agent in the mode "full". Params written as nested objects are judged
// on their texts; params that are positional anywhere (the whole params, the
// spec, the action or its agent spec as an array) on the decoded record. Params
// that do not decode need nothing: the request fails on them before it runs.
template <class Params>
bool saves_powerful_job(const Params& params) {
  if (text_is(params, {"spec", "action", "type"}, "shell") ||
      text_is(params, {"spec", "action", "spec", "mode"}, "full"))
    return true;
  const auto save = decoded_save(params);
  if (!save) return false;
  if (std::holds_alternative<rpc::jobs::ActionShell>(save->spec.action)) return true;
  return std::get<rpc::jobs::ActionAgent>(save->spec.action).spec.mode == agent::AccessMode::Full;
}

// The one rule, over a parsed value or over the text.
template <class Params>
bool judged(std::string_view method, const Params& params) {
  if (std::binary_search(std::begin(kAlways), std::end(kAlways), method)) return true;
  if (method == "jobs.save") return saves_powerful_job(params);
  if (method == "agents.create") return text_is(params, {"spec", "mode"}, "full");
  if (method == "agents.respond") return text_is(params, {"decision", "decision"}, "allow");
  if (method == "agents.set_mode" || method == "sessions.import") return text_is(params, {"mode"}, "full");
  return false;
}

}  // namespace

bool requires_proof(std::string_view method, const json::Value& params) { return judged(method, params); }

std::optional<std::string> text_at(const json::RawText& params, std::initializer_list<std::string_view> path) {
  if (params.text.empty()) return std::nullopt;
  struct Probe {
    const std::string_view* path;
    const std::string_view* end;
    std::optional<std::string> found;
  } probe{path.begin(), path.end(), std::nullopt};
  try {
    json::read_text_with(params.text, json::Options{json::Duplicates::LastWins}, &probe, [](json::Reader& r, void* p) {
      auto& pr = *static_cast<Probe*>(p);
      pr.found = read_text_at(r, pr.path, pr.end);
    });
  } catch (const json::ReadError&) {
    return std::nullopt;
  }
  return probe.found;
}

bool requires_proof(std::string_view method, const json::RawText& params) { return judged(method, params); }

std::string canonical_params(const json::Value& params) { return json::dump(params); }

std::string message(std::string_view method, const json::Value& params, const std::array<std::uint8_t, 32>& nonce) {
  const std::string canonical = canonical_params(params);
  std::string out;
  out.reserve(kMessageLabel.size() + 8 + method.size() + 64);
  out.append(kMessageLabel);
  const std::uint64_t n = method.size();
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  out.append(method);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size());
  out.append(reinterpret_cast<const char*>(digest), sizeof digest);
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  return out;
}

}  // namespace tw_protocol::approval
