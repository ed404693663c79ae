#pragma once
// The system tools that installing, first start and self-update run. Tools
// run by absolute path come from this table, fixed when the program is built:
// nothing at run time can point them elsewhere. Tests hand the operations a
// table of their own that names recording stand-ins. Tools without a "/" are
// found through PATH, as on the owner's machine.
//
// These are macOS tools; on Linux they are absent, so the operations that
// need them fail with "cannot run <tool>" and the system error.
#include <string>

namespace tw::platform {

struct MacTools {
  std::string launchctl = "launchctl";
  std::string launchctl_abs = "/bin/launchctl";  // restarts asked for by the setup page
  std::string security = "security";
  std::string codesign = "codesign";            // while building the app bundle
  std::string codesign_abs = "/usr/bin/codesign";  // signature checks of self-update
  std::string plutil = "/usr/bin/plutil";
  std::string ditto = "/usr/bin/ditto";
  std::string xattr = "/usr/bin/xattr";
  std::string hdiutil = "/usr/bin/hdiutil";  // opens the downloaded disk image
  std::string spctl = "/usr/sbin/spctl";     // Gatekeeper's verdict on a staged update
  std::string open = "/usr/bin/open";
  std::string osascript = "/usr/bin/osascript";
  // The desktop's own tools on Linux: the clipboard and the notice shown
  // while a phone watches the screen.
  std::string xclip = "xclip";
  std::string notify_send = "notify-send";
};

// The table of the running build.
const MacTools& mac_tools();

}  // namespace tw::platform
