#pragma once
// The share manager: the one owner of computer-to-computer sharing in the
// daemon. It holds at most one shared session (`Session`), as the host
// that invited or as the guest that joined, publishes every change of the
// session's snapshot to the clients as `share_changed`, writes this
// computer's lines of the share log, relays the shared agent's new timeline
// items to the guest, and ends sessions whose clock ran out.
//
// Locking: one mutex guards the session. Every operation that reads or
// changes it runs with the mutex held for its whole run (`with_session` for
// the other parts of the share engine); the operations below that take a
// `Session&` expect the caller to hold it. The mutex is never held across a
// network wait, a timer or a channel wait; store calls run under it (the
// store's own lock comes second, never first) and `Link::send` only
// queues. Publishing happens under the mutex, so clients see the snapshots
// in the order of the changes. `is_watch_chat` takes no lock of ours.
//
// Tasks (`start`): a hub subscriber that hands every `timeline` event to
// `watch_items`, and a one-second ticker (first tick at once) that runs
// `expire` and then `maybe_resume`; both hold weak references and end once
// the manager is gone. An ended session that had a link hands the link to a
// closing task that waits 400 ms, closes the connection with code 0 and
// "shared session ended" and drops it; that task holds no manager. Every
// attached link has a receive loop (`attach`) that takes its events one by
// one and runs the stage machine under the lock (`take_event`); a loop whose
// link was replaced or ended stops at its next event without touching the
// session.
//
// Errors are tw::Error with the short texts listed at each operation; an
// operation that fails part-way keeps the steps it had done. Log target:
// "tarnwell::share::manager".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/hub.hpp"
#include "tw-daemon/src/share/build_values.hpp"
#include "tw-daemon/src/share/invite.hpp"
#include "tw-daemon/src/share/keys.hpp"
#include "tw-daemon/src/share/link.hpp"
#include "tw-daemon/src/share/watch.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-p2p/src/endpoint.hpp"
#include "tw-protocol/src/agent.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/share.hpp"
#include "tw-protocol/src/share_params.hpp"

namespace tarnwell::share::manager {

using tw_protocol::share::LogEvent;
using tw_protocol::share::ShareEnd;
using tw_protocol::share::ShareExtension;
using tw_protocol::share::ShareSide;
using tw_protocol::share::ShareStage;
using tw_protocol::share::ShareState;
using tw_protocol::share::Where;
using tw_protocol::share::Wire;

inline constexpr std::string_view kTarget = "tarnwell::share::manager";
inline constexpr std::size_t kComputerNameLimit = 40;
inline constexpr std::size_t kProviderLimit = 32;
inline constexpr std::size_t kAgentNameLimit = 80;
inline constexpr std::string_view kWatchPrefix = "share-";
inline constexpr std::chrono::seconds kResumeLimit{7};  // a guest's whole resume attempt
inline constexpr std::chrono::milliseconds kCloseDelay{400};
inline constexpr std::chrono::seconds kTick{1};
inline constexpr std::uint64_t kMaxLogLines = 256;  // the last one kept for `ended`
inline constexpr std::int64_t kMaxSessionMs = 86'400'000;
inline constexpr std::ptrdiff_t kHandshakes = 16;
inline constexpr std::size_t kHostFolderLimit = 120;

// The grants as a viewing session may hold them: read and edit as they are;
// command, git, delete and network "ask" unless "off"; screen "off".
tw_protocol::share::Grants capped(const tw_protocol::share::Grants& grants);
// Milliseconds from `now_ms` to the next local midnight (the earlier one when
// that time occurs twice), 1 to 86,400,000. "invalid local date", "local
// midnight is unavailable" (the next day starts at another time).
std::int64_t until_local_midnight(std::int64_t now_ms);
// The length of a session of `duration` starting at `now_ms`.
std::int64_t duration_ms(tw_protocol::share::ShareDuration duration, std::int64_t now_ms);

// One shared session: the snapshot clients see, then what stays in this
// daemon. Changed only under the manager's lock.
struct Session {
  ShareState state;
  std::optional<keys::SessionKey> key;          // set when the session connects
  std::optional<std::int64_t> verify_deadline;  // confirm the digits before it
  std::optional<tw_p2p::EndpointAddr> host_addr;   // guest: where a resume dials
  std::optional<Wire> last_extension_answer;    // sent again after a resume
  watch::Ring remembered;                       // host: the relayed entries
  std::optional<invite::Invite> invitation;     // host, until connected
  std::optional<link::Link> link;
  std::optional<tw::SteadyClock::time_point> lost_at;  // the open session's link was lost
  std::int64_t last_resume = 0;
  std::uint64_t watermark = 0;  // host: items at or below it are never relayed
  std::uint64_t log_lines = 0;  // share log lines this computer wrote
  std::optional<sas::Bytes32> peer_key;  // the other side's session public key
  bool confirmed_here = false;
  bool confirmed_there = false;
  bool terms_accepted = false;
  bool resume_pending = false;
  bool extension_accepted = false;
  boost::asio::any_io_executor ex;  // where the closing task runs (none: the link closes at once)

  // A new session: the default rules of the client's language (version 1,
  // changed now), nothing granted, `hour`, no link, counts 0.
  static Session make(boost::asio::any_io_executor ex, std::string session_id, ShareSide side, ShareStage stage,
                      std::string_view computer_name, bool english);

  // Queues a message on the link; "shared link is unavailable" (the message
  // dropped) without a link or when the link refuses it.
  void send(Wire message) const;
  // Ends the session: the link to the closing task, the invitation, the
  // remembered entries and both session keys dropped (ours wiped), digits
  // and extension cleared, `stage` ended with the reason and `by`
  // (absent: ended by nobody). Queues nothing itself. Cannot fail.
  void end(ShareEnd reason, std::optional<Where> by);
  // Whether a lost link of this session may be resumed now: same id and
  // side, open, no link, lost less than `lost_limit()` ago (120 s; a clock
  // that went back counts as within), and before `ends_at`.
  bool can_resume(std::string_view session_id, ShareSide side) const;
  // The end an extension by `minutes` would give. Fails with "no shared
  // deadline", "no shared start time", "this shared session expired",
  // "invalid shared extension duration" (outside 1..60), "invalid shared
  // deadline" (overflow) or "a shared session can last at most 24 hours".
  std::int64_t proposed_end(std::uint32_t minutes) const;
};

class Manager : public service::ShareManager, public std::enable_shared_from_this<Manager> {
 public:
  // No session, 16 handshake permits, link numbers from 1. The computer
  // name is cleaned and cut to 40 characters. Cannot fail.
  static std::shared_ptr<Manager> create(boost::asio::any_io_executor ex, std::shared_ptr<tw_p2p::Endpoint> endpoint,
                                         std::string_view computer_name, store::Store store, hub::Hub hub);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Subscribes to the hub, then starts the subscriber and the ticker.
  void start() override;

  // ---- Read by the client sessions ----

  // A copy of the snapshot, or none without a session.
  std::optional<ShareState> state() const override;
  // A new host session in stage `inviting` for the agent `agent`, with its
  // invitation; returns a copy of the snapshot. Fails with "this computer
  // can share a viewing session" (a grant not "off", checked first),
  // "dismiss the previous shared session first", the folder scope's error,
  // a rules text's error or "invite does not fit in a QR code". A failure
  // leaves no session and publishes nothing.
  ShareState invite(const tw_protocol::share::ShareInvite& params, const tw_protocol::agent::AgentSummary& agent,
                    bool english) override;
  // Whether `agent_id` is "share-" and 1 to 64 letters, digits or "-"
  // naming a stored session whose log identity says `guest`; the store's
  // or the identity's error otherwise. Takes no lock of ours.
  bool is_watch_chat(const std::string& agent_id) override;

  // ---- The session, under the lock ----

  // Runs `f(std::optional<Session>&)` with the lock held.
  template <class F>
  decltype(auto) with_session(F&& f) {
    std::lock_guard lock(mu_);
    return f(session_);
  }

  // Sends `share_changed` with a copy of the snapshot (no receiver: ignored).
  void publish(const Session& s) const;

  // One share log line of this computer: skipped (success) once 255 lines
  // were written unless it is `ended`, and once 256 were; "shared session
  // signing key missing"; the store's error. With a link the line is
  // queued too; a refusal closes the connection with "shared log receiver
  // is slow".
  void audit(Session& s, LogEvent event, std::string_view detail);
  // When the session opens: (host) `invite_created` with the duration,
  // `joined`, `accepted` with "v" and the rules version.
  void audit_opened(Session& s);
  // `ended` with the reason, only when the session is open; a failure is
  // logged at warn level, never passed on.
  void audit_end(Session& s, ShareEnd reason);
  // After a resumed link: this side's lines again, the last extension
  // answer, the pending extension, then `link_back`. "shared link is
  // unavailable" for a missing link or a refused message; "no shared
  // deadline".
  void audit_resumed(Session& s);

  // Opens the session at `start_ms`: the peer counted and read again
  // ("shared peer missing"), the watch chat (guest) or the relay watermark
  // (host, "host chat missing"), `started_at`, stage `open`, then the link's
  // open flag ("shared link missing").
  void open(Session& s, std::int64_t start_ms);
  // Host: confirms an extension: the new end sent as `extended` ("shared
  // link is unavailable", nothing changed), set, kept as the last answer,
  // the extension cleared, then the `extended` line. The caller publishes.
  void extend_deadline(Session& s, const ShareExtension& extension);

  // The ticker's expiry step (takes the lock).
  void expire();
  // The ticker's resume step (resume.cpp, takes the lock): a guest whose
  // open session lost its link, with no attempt pending, the host's address
  // and both session keys, starts one attempt that dials the host within 7 s
  // (`at` = now, or the last resume time + 1 when the clock went back).
  void maybe_resume();
  // The relay step of one `timeline` event (takes the lock).
  void watch_items(std::string_view agent_id, const std::vector<tw_protocol::timeline::TimelineItem>& items);
  // Guest: an `entry` frame of an open session: dropped at or after
  // `ends_at` or when it maps to nothing; stored once and then published on
  // the hub under the watch chat's id. "shared chat missing"; the store's
  // error (nothing published).
  void accept_entry(Session& s, const tw_protocol::share::SharedEntry& entry);

  // ---- The stage machine and the terms (stage.cpp) ----

  // Makes the session's link of an established stream pair (the handshake
  // and both sides of a resume call it with the lock held): a new event
  // channel, the next link number, the open flag when the session is open,
  // the link state `connected` with the connection's chosen path, no lost
  // time; a link that was there is dropped. Starts the receive loop.
  void attach(Session& s, std::shared_ptr<tw_p2p::Connection> conn, std::unique_ptr<tw_p2p::SendStream> send,
              std::unique_ptr<tw_p2p::RecvStream> recv);
  // One event of a link's receive loop, under the lock: dropped (false)
  // when it belongs to no current link; otherwise applied and the session
  // published; false once the loop should end (the session ended or the
  // open session's link was lost).
  bool take_event(const link::LinkEvent& event);
  // The stage machine: applies one message to the session (lock held) or
  // fails with the refusal; the caller ends the session on a failure.
  void handle_wire(Session& s, const Wire& message);
  // Host: the terms go out as `offer` and the stage becomes reviewing with
  // the offered `ends_at`. "invalid local date", "local midnight is
  // unavailable", "shared link is unavailable" (nothing changed).
  void offer_terms(Session& s);
  // The digest both sides sign over the terms, with `guest` as the guest's
  // grants (capped). "shared peer missing", the key parser's error, "shared
  // session key missing", "shared peer key missing", "shared offer expired".
  sas::Bytes32 terms_digest(const Session& s, const tw_protocol::share::Grants& guest) const;
  // This side's signature of the terms digest, 128 hex digits.
  std::string terms_signature(const Session& s, const tw_protocol::share::Grants& guest) const;

  // ---- The share methods (ops.cpp); each takes the lock as it says ----

  void verify(const tw_protocol::share::ShareVerify& params) override;
  ShareState accept_terms(const tw_protocol::share::ShareAccept& params) override;
  ShareState set_rules(const tw_protocol::share::ShareSetRules& params) override;
  ShareState extend(const tw_protocol::share::ShareExtend& params) override;
  void end() override;
  void dismiss() override;
  std::vector<tw_protocol::share::SharePeer> peers() override;
  std::vector<tw_protocol::share::SharePeer> update_peer(const tw_protocol::share::UpdateSharePeer& params) override;
  tw_protocol::share::ShareLogPage log_page(const tw_protocol::share::GetShareLog& params) override;

  // ---- Guest side: joining (join.cpp) ----

  // Joins the session of an invitation: a provisional session (side guest,
  // `verifying`, unpublished) holds the slot while the guest handshake runs
  // without the lock; then, under the lock, the host's address is kept,
  // `connect_session` runs and the snapshot is published and returned.
  // Fails with the invitation parser's error, "dismiss the previous shared
  // session first", the handshake's or `connect_session`'s error (the
  // provisional session removed, nothing published), or "shared invitation
  // was cancelled" when the session was ended, dismissed or replaced
  // meanwhile (left as it is).
  tw::Task<ShareState> join_offer(const tw_protocol::share::ShareJoin& params, bool english) override;

  const std::string& computer_name() const { return name_; }
  const store::Store& store() const { return store_; }
  // Host admission (admission.cpp): the handler of "tarnwell-share/1", and
  // the endpoint whose key the handshake certifies with.
  std::shared_ptr<tw_p2p::ProtocolHandler> link_handler() override;
  const std::shared_ptr<tw_p2p::Endpoint>& endpoint() const { return endpoint_; }
  // Bounds the share connections being admitted at once.
  std::counting_semaphore<kHandshakes>& handshakes() { return handshakes_; }
  // The next link number (from 1).
  std::uint64_t next_link() { return links_.fetch_add(1); }

 private:
  Manager(boost::asio::any_io_executor ex, std::shared_ptr<tw_p2p::Endpoint> endpoint, std::string name,
          store::Store store, hub::Hub hub);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<tw_p2p::Endpoint> endpoint_;
  std::string name_;
  store::Store store_;
  hub::Hub hub_;
  mutable std::mutex mu_;
  std::optional<Session> session_;
  std::counting_semaphore<kHandshakes> handshakes_{kHandshakes};
  std::atomic<std::uint64_t> links_{1};
};

}  // namespace tarnwell::share::manager
