#pragma once
// The secret store that stands in for the macOS login Keychain: generic
// password items named by (service, account), each holding a few raw bytes.
//
// On Linux every item is one file of mode 0600 in an owner-only folder per
// service, under the user's data folder ($XDG_DATA_HOME, else
// ~/.local/share)/tarnwell-keychain. The folder is separate from any database.
// An item whose folder or file is not private to this user, is a link, or
// belongs to someone else is refused rather than read.
//
// Results carry a numeric status in the style of Keychain OSStatus values so
// that callers report the same codes on every platform. Tests can force a
// status for every call.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw::platform::keychain {

inline constexpr int status_ok = 0;
inline constexpr int status_io = -36;                       // the item could not be read or written
inline constexpr int status_param = -50;                    // an unusable service or account name
inline constexpr int status_auth_failed = -25293;           // folder or item not private to this user
inline constexpr int status_not_available = -25291;         // no place for the store (no home folder)
inline constexpr int status_item_not_found = -25300;
inline constexpr int status_interaction_not_allowed = -25308;
inline constexpr int status_decode = -26275;                // data of an unexpected form

struct Found {
  int status = status_item_not_found;
  std::string data;  // the item's bytes when status == status_ok
};

// The folder that holds every service's items.
std::filesystem::path root_folder();

// Reads the item (service, account).
Found find(std::string_view service, std::string_view account);
// Adds the item or replaces its data; gives the status.
int store(std::string_view service, std::string_view account, std::string_view data);
// Deletes the item; a missing item gives status_item_not_found.
int remove(std::string_view service, std::string_view account);

// Test hooks. A root set here replaces root_folder(); a forced status makes
// every later call fail with it (without touching any file). Both are process-wide.
void set_root_for_testing(std::optional<std::filesystem::path> root);
void force_status_for_testing(std::optional<int> status);

}  // namespace tw::platform::keychain
