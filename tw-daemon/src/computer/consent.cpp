// Consent requests and the registry of approval handles.
#include "tw-daemon/src/computer/consent.hpp"

#include "tw-protocol/src/base/code_points.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/random.hpp"

namespace tarnwell::computer::consent {

namespace json = tw_protocol::json;

const json::Record<Request> kRequest{"Request",
                                     {
                                         json::required<&Request::identity>("identity"),
                                         json::required<&Request::name>("name"),
                                         json::required<&Request::control>("control"),
                                     }};
TW_JSON_RECORD(Request, kRequest)

namespace {

constexpr std::size_t kMaxText = 256;

bool valid_text(std::string_view s) {
  if (s.size() > kMaxText) return false;
  bool visible = false;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = tw::next_code_point(s, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (!tw::is_white_space(c)) visible = true;
  }
  return visible;
}

}  // namespace

void Request::validate() const {
  if (!valid_text(identity) || !valid_text(name)) throw tw::Error("invalid application identity");
}

Registry::Registry() : st_(std::make_shared<State>()) {}

std::shared_ptr<agents::ConsentScope> Registry::issue(const std::string& agent_id) {
  std::string handle = tw::random_token(32);
  {
    std::lock_guard lk(st_->mu);
    st_->agents[handle] = agent_id;
  }
  std::weak_ptr<State> weak = st_;
  return std::shared_ptr<agents::ConsentScope>(new agents::ConsentScope{agent_id, handle},
                                               [weak](agents::ConsentScope* scope) {
                                                 if (auto st = weak.lock()) {
                                                   std::lock_guard lk(st->mu);
                                                   st->agents.erase(scope->handle);
                                                 }
                                                 delete scope;
                                               });
}

std::optional<std::string> Registry::agent_of(std::string_view handle) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->agents.find(std::string(handle));
  if (it == st_->agents.end()) return std::nullopt;
  return it->second;
}

}  // namespace tarnwell::computer::consent
