// Handling of Claude Code's output messages.
#include "tw-agent/src/claude.hpp"

namespace tw_agent {

tw::Task<void> ClaudeShared::handle(std::shared_ptr<ChildProc> proc, Value msg) {
  (void)proc;
  if (!msg.is_object()) co_return;
  auto type = msg.find("type");
  if (type == msg.end() || !type->is_string()) co_return;
  if (*type == "control_response") on_control_response(msg);
}

}  // namespace tw_agent
