#pragma once
// The owner's interest profile: what kind of work the agents do for them
// (software, design, writing, research, business, data), scored from the
// agents of the last 30 days and a few recent Claude Code sessions run
// outside the daemon, without any model call. Each category gets a score
// relative to the highest one and the evidence behind it.
//
// Everything here is synchronous and blocks (store and file reads): the
// `profile.interests` handler runs it on the blocking pool. The last
// profile is kept for an hour as text in the setting "interests.profile".
// Store errors pass up as tw::Error; an unreadable transcript is logged at
// debug level and skipped; a failed cache write is ignored.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw-protocol/src/rpc/results.hpp"

namespace tarnwell::store {
class Store;
}

namespace tarnwell::interests {

using tw_protocol::rpc::InterestProfile;
using tw_protocol::rpc::InterestScore;

// The six categories, in the order of ties and of the keyword table.
inline constexpr std::array<std::string_view, 6> kCategories = {"developer", "designer", "writer",
                                                                "research",  "business", "data"};

// Lower-casing for Turkish and English text: "İ" becomes "i" and "I"
// becomes "ı" before the Unicode rules apply ("IŞIK" -> "ışık").
std::string turkish_lower(std::string_view text);

// The categories whose keywords the text mentions at a word start, each once, in category order.
std::vector<std::string_view> text_interests(std::string_view text);
// The category a folder's path names through one of its components.
std::optional<std::string_view> folder_interest(std::string_view folder);
// The (category, evidence kind) of a file, by its name.
std::optional<std::pair<std::string_view, std::string_view>> path_interest(std::string_view path);
// The category of a shell command, by its program.
std::optional<std::string_view> command_interest(std::string_view command);

// The totals over every session of one build.
struct Tally {
  std::map<std::string_view, double> scores;
  std::map<std::pair<std::string_view, std::string_view>, std::uint32_t> evidence;
  std::uint32_t sessions = 0;

  // The scored categories, highest first, each relative to the highest.
  std::vector<InterestScore> profile() const;
};

// A fresh profile from the store and the Claude Code logs under `home`.
InterestProfile build(const store::Store& store, const std::filesystem::path& home);
// The cached profile when it is younger than an hour and `refresh` is
// false; otherwise a fresh one, which replaces the cache.
InterestProfile profile(const store::Store& store, const std::filesystem::path& home, bool refresh);

}  // namespace tarnwell::interests
