/*
 * Simulates a network of endpoints in memory, with all changing state under the one mutex of a
 * shared world. Binding registers an endpoint's core by key; a dial finds the target there, picks
 * a route, queues a link for the target's accept and waits until the other side completes or
 * refuses the handshake, after which each side holds a handle on the same link. Stream bytes pass
 * through bounded pipes that one half fills and the other drains. Endpoint, connection, incoming
 * and stream handles lock the mutex in their destructors, so none may be destroyed while it is
 * held.
 */
#include "tw-p2p/src/fabric.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/sync.hpp"

namespace tw_p2p {

namespace fab {

using WaitList = tw::sync::detail::WaitList;
using Lock = std::unique_lock<std::mutex>;

struct EpCore;

// One direction of a stream.
struct Pipe {
  explicit Pipe(std::size_t c) : cap(c) {}
  // Bytes written and not yet read, at most `cap` of them; a reset or a stop empties it.
  std::string buf;
  std::size_t cap;
  // Set by finish() or by dropping the send half. Bytes still in `buf` stay readable, and the
  // reader sees the end once they are gone.
  bool finished = false;
  std::optional<std::uint64_t> reset;    // by the writer
  std::optional<std::uint64_t> stopped;  // by the reader
  WaitList readers;
  WaitList writers;
};

// Switches one subscriber has not read yet. The Events object owns the queue and the side refers
// to it weakly, so a dropped subscription just stops receiving.
struct PathQueue {
  std::deque<PathEvent> events;
  bool ended = false;
  WaitList waiters;
};

// One side of a connection: 0 the dialer, 1 the acceptor.
struct Side {
  PublicKey remote{};
  // Compared by address in close_now to tell which side an endpoint is on, and not dereferenced.
  const EpCore* ep = nullptr;
  std::deque<std::pair<std::shared_ptr<Pipe>, std::shared_ptr<Pipe>>> bi;  // (send, recv) of this side
  std::deque<std::shared_ptr<Pipe>> uni;                                    // receive pipes
  // Shared by accept_bi and accept_uni, so a new stream must wake all waiters: waking one could
  // pick a task that waits for the other kind.
  WaitList accept_waiters;
  std::optional<CloseInfo> close;
  WaitList close_waiters;
  std::vector<PathInfo> paths;
  std::uint64_t next_path = 1;
  std::vector<std::weak_ptr<PathQueue>> subs;
};

// Leaves Pending once. A link that ends after Done stays Done, so this tells how the handshake
// went, not whether the connection still lives.
enum class Handshake { Pending, Done, Failed };

struct Link {
  std::string label;
  std::uint64_t id = 0;
  Side side[2];
  Handshake hs = Handshake::Pending;
  // Decided when the link is dialed; the acceptor's handshake() acts on it later.
  bool fail_hs = false;
  WaitList hs_waiters;
  WaitList credit_waiters;  // stream opens waiting while streams are withheld
  // Lets end_link wake readers and writers blocked on any pipe of the link; the stream halves own
  // the pipes.
  std::vector<std::weak_ptr<Pipe>> pipes;
  // Looking at side 0 is enough because end_link sets both sides' close under one lock.
  bool ended() const { return side[0].close.has_value(); }
};

// The state behind an Ep. A waiting coroutine holds its own reference, so the core can outlive the
// Ep and still tell the waiter that the endpoint closed.
struct EpCore {
  EpCore(SecretKey s) : secret(std::move(s)) {}
  PublicKey id{};
  SecretKey secret;
  std::vector<RelayUrl> relays;
  std::vector<RelayUrl> public_relays;
  std::vector<std::string> labels;
  IpAddr direct;
  std::uint64_t version = 1;
  WaitList status_waiters;
  // Dialed links not yet taken by accept(). Entries may have ended meanwhile, when the dialer gave
  // up.
  std::deque<std::shared_ptr<Link>> incoming;
  WaitList accept_waiters;
  bool closed = false;
  WaitList closed_waiters;
  std::vector<std::weak_ptr<Link>> links;

  void bump() {
    ++version;
    status_waiters.wake_all();
  }
};

}  // namespace fab

// Each handle and each suspended operation shares this, so endpoints go on working after the
// Fabric object itself is gone.
struct Fabric::World {
  std::mutex mu;
  // Weak, so the registry keeps no endpoint alive.
  std::map<PublicKey, std::weak_ptr<fab::EpCore>> bound;
  std::map<std::string, bool> relays;  // URL text -> up
  bool fail_binds = false;
  int fail_handshakes = 0;
  std::size_t pipe_capacity = 64 * 1024;
  bool withhold_streams = false;
  std::uint32_t next_ip = 1;
  std::uint64_t next_conn = 1;

  bool up(const RelayUrl& url) const {
    auto it = relays.find(url.text());
    // A relay that was never configured counts as up; only set_relay_up(url, false) takes one
    // down.
    return it == relays.end() || it->second;
  }
};

namespace fab {

using World = Fabric::World;

bool same_addr(const TransportAddr& a, const TransportAddr& b) {
  // With equal indexes the std::get calls below cannot throw.
  if (a.index() != b.index()) return false;
  if (const auto* r = std::get_if<RelayAddr>(&a)) return r->url == std::get<RelayAddr>(b).url;
  if (const auto* ip = std::get_if<IpAddr>(&a)) {
    const auto& o = std::get<IpAddr>(b);
    return ip->ip == o.ip && ip->port == o.port;
  }
  return std::get<CustomAddr>(a).fields == std::get<CustomAddr>(b).fields;
}

// Ends a link for both sides (the world's mutex held); a link already
// ended stays as it ended.
void end_link(Link& l, CloseInfo dialer, CloseInfo acceptor) {
  if (l.ended()) return;
  l.side[0].close = std::move(dialer);
  l.side[1].close = std::move(acceptor);
  // A dialer still waiting in connect() leaves its loop through this; a completed handshake keeps
  // its result.
  if (l.hs == Handshake::Pending) l.hs = Handshake::Failed;
  l.hs_waiters.wake_all();
  l.credit_waiters.wake_all();
  for (Side& s : l.side) {
    s.accept_waiters.wake_all();
    s.close_waiters.wake_all();
    for (auto& w : s.subs) {
      if (auto q = w.lock()) {
        q->ended = true;
        q->waiters.wake_all();
      }
    }
    // Only the list is dropped. Each queue keeps its events, so a subscriber reads the switches
    // made before the end and then gets nullopt.
    s.subs.clear();
    s.bi.clear();
    s.uni.clear();
  }
  for (auto& w : l.pipes) {
    if (auto p = w.lock()) {
      p->readers.wake_all();
      p->writers.wake_all();
    }
  }
  l.pipes.clear();
}

// Closes from `side` with an application code: that side sees a local
// close, the other the peer's.
void close_from(Link& l, int side, std::uint64_t code, std::string_view reason) {
  CloseInfo local{CloseInfo::Side::Local, CloseInfo::Kind::Application, code, std::string(reason)};
  CloseInfo peer{CloseInfo::Side::Peer, CloseInfo::Kind::Application, code, std::string(reason)};
  if (side == 0)
    end_link(l, local, peer);
  else
    end_link(l, peer, local);
}

// Requires an ended link, since it dereferences `close`. The text depends on the side: after the
// dialer closes, it reads a local close and the acceptor a close by the peer.
[[noreturn]] void throw_closed(const Link& l, int side) { throw tw::Error(l.side[side].close->text()); }

// What a stream half holds: the world, its connection, its side and its pipe.
class PipeEnd {
 public:
  PipeEnd(std::shared_ptr<World> w, std::shared_ptr<Link> l, int side, std::shared_ptr<Pipe> p)
      : w_(std::move(w)), l_(std::move(l)), side_(side), p_(std::move(p)) {}

 protected:
  std::shared_ptr<World> w_;
  std::shared_ptr<Link> l_;
  int side_;
  std::shared_ptr<Pipe> p_;
};

class Send final : public SendStream, PipeEnd {
 public:
  using PipeEnd::PipeEnd;
  // Dropping an unfinished send half counts as a clean finish: the reader gets the remaining
  // bytes, then the end. Call reset() first to signal an abort.
  ~Send() override {
    Lock lk(w_->mu);
    if (!p_->finished && !p_->reset) {
      p_->finished = true;
      p_->readers.wake_all();
    }
  }

  tw::Task<void> write_all(std::span<const char> bytes) override {
    // The copies live in the coroutine frame, so the world, link and pipe survive a wait even if
    // this half is destroyed. The lock is declared after them and is therefore released before
    // they go.
    auto w = w_;
    auto l = l_;
    auto p = p_;
    const int side = side_;
    Lock lk(w->mu);
    std::size_t at = 0;
    for (;;) {
      // Checked on each round, so an end, stop or reset that arrives during a wait is reported
      // even when part of the bytes is already in the pipe. An empty write runs these checks too.
      if (l->ended()) throw_closed(*l, side);
      if (p->stopped) throw tw::errorf("stream stopped by peer (code {})", *p->stopped);
      if (p->finished || p->reset) throw tw::Error("stream already finished");
      if (at == bytes.size()) break;
      // Writes go in pieces. With cap 4 and 10 bytes, the first 4 go in and the writer waits; once
      // the reader takes 3, the next 3 follow. A cancelled wait leaves the earlier pieces in the
      // pipe.
      const std::size_t room = p->cap > p->buf.size() ? p->cap - p->buf.size() : 0;
      if (room == 0) {
        co_await p->writers.wait(lk);
        continue;
      }
      const std::size_t n = std::min(room, bytes.size() - at);
      p->buf.append(bytes.data() + at, n);
      at += n;
      p->readers.wake_all();
    }
  }

  void finish() override {
    Lock lk(w_->mu);
    if (l_->ended()) throw_closed(*l_, side_);
    if (p_->finished || p_->reset) throw tw::Error("stream already finished");
    p_->finished = true;
    p_->readers.wake_all();
  }

  void reset(std::uint64_t code) override {
    Lock lk(w_->mu);
    if (p_->finished || p_->reset) return;
    p_->reset = code;
    // Unread bytes are discarded, so the reader's next call fails with the reset code instead of
    // returning data.
    p_->buf.clear();
    p_->readers.wake_all();
    p_->writers.wake_all();
  }
};

class Recv final : public RecvStream, PipeEnd {
 public:
  using PipeEnd::PipeEnd;
  // Dropping the receive half tells the writer to stop with code 0, unless stop() already set a
  // code; the first code stays.
  ~Recv() override { stop(0); }

  tw::Task<std::size_t> read_some(std::span<char> buf) override {
    auto w = w_;
    auto l = l_;
    auto p = p_;
    const int side = side_;
    Lock lk(w->mu);
    for (;;) {
      // The end of the connection comes before buffered data: bytes not read by then are lost to
      // the reader, even on a finished stream.
      if (l->ended()) throw_closed(*l, side);
      if (p->reset) throw tw::errorf("stream reset by peer (code {})", *p->reset);
      if (p->stopped) throw tw::Error("stream already stopped");
      if (!p->buf.empty()) {
        const std::size_t n = std::min(buf.size(), p->buf.size());
        std::copy_n(p->buf.data(), n, buf.data());
        p->buf.erase(0, n);
        p->writers.wake_all();
        co_return n;
      }
      // Reached only with an empty buffer, so 0 marks the end after all data was delivered.
      if (p->finished) co_return 0;
      co_await p->readers.wait(lk);
    }
  }

  void stop(std::uint64_t code) override {
    Lock lk(w_->mu);
    if (p_->stopped) return;
    p_->stopped = code;
    p_->buf.clear();
    // Wakes a writer blocked on a full pipe, which then fails with the stop code.
    p_->writers.wake_all();
    p_->readers.wake_all();
  }
};

class Events final : public PathEvents {
 public:
  Events(std::shared_ptr<World> w, std::shared_ptr<PathQueue> q) : w_(std::move(w)), q_(std::move(q)) {}
  tw::Task<std::optional<PathEvent>> next() override {
    auto w = w_;
    auto q = q_;
    Lock lk(w->mu);
    while (q->events.empty() && !q->ended) co_await q->waiters.wait(lk);
    // Queued events come out before the end is reported, because `ended` alone does not stop the
    // reading.
    if (q->events.empty()) co_return std::nullopt;
    PathEvent e = std::move(q->events.front());
    q->events.pop_front();
    co_return e;
  }

 private:
  std::shared_ptr<World> w_;
  std::shared_ptr<PathQueue> q_;
};

// Waits while the world withholds streams; fails once the link has ended.
tw::Task<void> wait_credit(World& w, Link& l, int side, Lock& lk) {
  for (;;) {
    if (l.ended()) throw_closed(l, side);
    if (!w.withhold_streams) co_return;
    co_await l.credit_waiters.wait(lk);
  }
}

class Conn final : public Connection {
 public:
  Conn(std::shared_ptr<World> w, std::shared_ptr<Link> l, int side)
      : w_(std::move(w)), l_(std::move(l)), side_(side) {}
  // The last handle closes the connection.
  ~Conn() override { close(0, ""); }

  // These three read without the lock: connect() sets the values before a Conn exists and nothing
  // changes them afterwards.
  PublicKey remote_id() const override { return l_->side[side_].remote; }
  const std::string& label() const override { return l_->label; }
  std::uint64_t stable_id() const override { return l_->id; }

  tw::Task<BiStream> open_bi() override {
    auto w = w_;
    auto l = l_;
    const int side = side_;
    Lock lk(w->mu);
    // Returns with the lock still held and the link alive, so the new pipes are registered before
    // anything can end the link.
    co_await wait_credit(*w, *l, side, lk);
    auto out = std::make_shared<Pipe>(w->pipe_capacity);
    auto in = std::make_shared<Pipe>(w->pipe_capacity);
    l->pipes.push_back(out);
    l->pipes.push_back(in);
    Side& peer = l->side[1 - side];
    // Swapped for the peer, whose (send, recv) pair is this side's (in, out). The opener does not
    // wait for the accept and can write at once.
    peer.bi.emplace_back(in, out);
    peer.accept_waiters.wake_all();
    // The stream halves lock the mutex when destroyed, so they are created only after it is
    // released.
    lk.unlock();
    BiStream s{std::make_unique<Send>(w, l, side, out), std::make_unique<Recv>(w, l, side, in)};
    co_return s;
  }

  tw::Task<BiStream> accept_bi() override {
    auto w = w_;
    auto l = l_;
    const int side = side_;
    Lock lk(w->mu);
    Side& me = l->side[side];
    for (;;) {
      if (l->ended()) throw_closed(*l, side);
      if (!me.bi.empty()) break;
      co_await me.accept_waiters.wait(lk);
    }
    auto [out, in] = std::move(me.bi.front());
    me.bi.pop_front();
    lk.unlock();
    BiStream s{std::make_unique<Send>(w, l, side, std::move(out)), std::make_unique<Recv>(w, l, side, std::move(in))};
    co_return s;
  }

  tw::Task<std::unique_ptr<SendStream>> open_uni() override {
    auto w = w_;
    auto l = l_;
    const int side = side_;
    Lock lk(w->mu);
    co_await wait_credit(*w, *l, side, lk);
    auto out = std::make_shared<Pipe>(w->pipe_capacity);
    l->pipes.push_back(out);
    Side& peer = l->side[1 - side];
    peer.uni.push_back(out);
    peer.accept_waiters.wake_all();
    lk.unlock();
    std::unique_ptr<SendStream> s = std::make_unique<Send>(w, l, side, std::move(out));
    co_return s;
  }

  tw::Task<std::unique_ptr<RecvStream>> accept_uni() override {
    auto w = w_;
    auto l = l_;
    const int side = side_;
    Lock lk(w->mu);
    Side& me = l->side[side];
    for (;;) {
      if (l->ended()) throw_closed(*l, side);
      if (!me.uni.empty()) break;
      co_await me.accept_waiters.wait(lk);
    }
    auto in = std::move(me.uni.front());
    me.uni.pop_front();
    lk.unlock();
    std::unique_ptr<RecvStream> s = std::make_unique<Recv>(w, l, side, std::move(in));
    co_return s;
  }

  void close(std::uint64_t code, std::string_view reason) override {
    Lock lk(w_->mu);
    close_from(*l_, side_, code, reason);
  }

  tw::Task<CloseInfo> closed() override {
    auto w = w_;
    auto l = l_;
    const int side = side_;
    Lock lk(w->mu);
    while (!l->side[side].close) co_await l->side[side].close_waiters.wait(lk);
    co_return *l->side[side].close;
  }

  std::optional<CloseInfo> close_info() const override {
    Lock lk(w_->mu);
    return l_->side[side_].close;
  }

  std::vector<PathInfo> paths() const override {
    Lock lk(w_->mu);
    return l_->side[side_].paths;
  }

  std::unique_ptr<PathEvents> path_events() override {
    auto q = std::make_shared<PathQueue>();
    Lock lk(w_->mu);
    // A subscription to an ended connection starts out ended, since end_link has already run and
    // would not mark it; next() then returns nullopt at once.
    if (l_->ended())
      q->ended = true;
    else
      l_->side[side_].subs.push_back(q);
    return std::make_unique<Events>(w_, std::move(q));
  }

  // Both sides see the same "lost" result, with no closing party.
  void lose() {
    Lock lk(w_->mu);
    CloseInfo lost{CloseInfo::Side::Local, CloseInfo::Kind::Lost, 0, ""};
    end_link(*l_, lost, lost);
  }

  void switch_path(TransportAddr remote) {
    Lock lk(w_->mu);
    if (l_->ended()) return;
    Side& me = l_->side[side_];
    // Affects this side's view only. A known address keeps its number: from path 0, switching to B
    // gives 1, to C gives 2, and back to B gives 1 again.
    std::uint64_t id = 0;
    auto it = std::find_if(me.paths.begin(), me.paths.end(), [&](const PathInfo& p) { return same_addr(p.remote, remote); });
    if (it != me.paths.end()) {
      id = it->id;
    } else {
      id = me.next_path++;
      me.paths.push_back(PathInfo{id, remote, false});
    }
    for (auto& p : me.paths) p.selected = p.id == id;
    for (auto& w : me.subs) {
      if (auto q = w.lock()) {
        // Sent even when the path was already the selected one.
        q->events.push_back(PathEvent{id, remote});
        q->waiters.wake_all();
      }
    }
  }

 private:
  std::shared_ptr<World> w_;
  std::shared_ptr<Link> l_;
  int side_;
};

class Incoming final : public tw_p2p::Incoming {
 public:
  Incoming(std::shared_ptr<World> w, std::shared_ptr<Link> l) : w_(std::move(w)), l_(std::move(l)) {}
  // Dropped before its handshake: the dialer is refused.
  ~Incoming() override {
    // After a completed or failed handshake the link is left alone, so the Conn made by
    // handshake() survives the drop of this object.
    Lock lk(w_->mu);
    if (l_->hs == Handshake::Pending) refuse("connection refused");
  }

  const std::string& label() const override { return l_->label; }

  tw::Task<std::shared_ptr<Connection>> handshake() override {
    auto w = w_;
    auto l = l_;
    Lock lk(w->mu);
    // The dialer may have given up while this waited, in which case the close text is thrown
    // rather than the message about a repeated call.
    if (l->ended()) throw_closed(*l, 1);
    if (l->hs != Handshake::Pending) throw tw::Error("handshake already run");
    if (l->fail_hs) {
      refuse("handshake failed");
      throw tw::Error("handshake failed");
    }
    l->hs = Handshake::Done;
    l->hs_waiters.wake_all();
    lk.unlock();
    // Created after the unlock because ~Conn takes the mutex.
    std::shared_ptr<Connection> conn = std::make_shared<Conn>(w, l, 1);
    co_return conn;
  }

 private:
  // The world's mutex must be held. The dialer sees the reason as coming from its peer, the
  // acceptor as its own.
  void refuse(const char* reason) {
    l_->hs = Handshake::Failed;
    end_link(*l_, CloseInfo{CloseInfo::Side::Peer, CloseInfo::Kind::Transport, 0, reason},
             CloseInfo{CloseInfo::Side::Local, CloseInfo::Kind::Transport, 0, reason});
  }

  std::shared_ptr<World> w_;
  std::shared_ptr<Link> l_;
};

std::shared_ptr<Endpoint> bind_in(const std::shared_ptr<World>& w, EndpointConfig config);

class Ep final : public Endpoint {
 public:
  Ep(std::shared_ptr<World> w, std::shared_ptr<EpCore> c) : w_(std::move(w)), c_(std::move(c)) {}
  ~Ep() override { close_now(); }

  PublicKey id() const override { return c_->id; }
  const SecretKey& secret() const override { return c_->secret; }

  EndpointAddr addr() const override {
    Lock lk(w_->mu);
    EndpointAddr a;
    a.id = c_->id;
    // A closed endpoint lists no relay but still its direct address. Otherwise the first relay
    // that is up is listed, and later ones are left out.
    if (!c_->closed) {
      for (const auto& r : c_->relays) {
        if (w_->up(r)) {
          a.addrs.push_back(RelayAddr{r.text()});
          break;
        }
      }
    }
    a.addrs.push_back(c_->direct);
    return a;
  }

  RelayStatus relay_status() const override {
    Lock lk(w_->mu);
    return status_locked(*w_, *c_);
  }

  // `version` starts at 1, so a caller passing 0 gets the present status without waiting.
  tw::Task<RelayStatus> relay_status_change(std::uint64_t seen) override {
    auto w = w_;
    auto c = c_;
    Lock lk(w->mu);
    while (c->version <= seen && !c->closed) co_await c->status_waiters.wait(lk);
    co_return status_locked(*w, *c);
  }

  void add_relay(const RelayUrl& url) override {
    Lock lk(w_->mu);
    if (c_->closed || std::find(c_->relays.begin(), c_->relays.end(), url) != c_->relays.end()) return;
    c_->relays.push_back(url);
    c_->bump();
  }

  void remove_relay(const RelayUrl& url) override {
    Lock lk(w_->mu);
    if (c_->closed) return;
    auto it = std::find(c_->relays.begin(), c_->relays.end(), url);
    if (it == c_->relays.end()) return;
    c_->relays.erase(it);
    c_->bump();
  }

  const std::vector<RelayUrl>& public_relays() const override { return c_->public_relays; }

  void set_labels(std::vector<std::string> labels) override {
    Lock lk(w_->mu);
    // Applies to later dials; links already queued or connected are not checked again.
    c_->labels = std::move(labels);
  }

  tw::Task<std::shared_ptr<Connection>> connect(EndpointAddr addr, std::string label) override {
    auto w = w_;
    auto c = c_;
    Lock lk(w->mu);
    if (c->closed) throw tw::Error("endpoint is closed");
    std::shared_ptr<EpCore> target;
    if (auto it = w->bound.find(addr.id); it != w->bound.end()) target = it->second.lock();
    if (target && target->closed) target.reset();
    // A direct address of the target, else a relay both use that is up.
    std::optional<std::pair<TransportAddr, TransportAddr>> route;  // (dialer's remote, acceptor's remote)
    for (const auto& a : addr.addrs) {
      if (!target || route) break;
      if (const auto* ip = std::get_if<IpAddr>(&a); ip && same_addr(*ip, target->direct)) {
        // Each side's remote is the other's direct address, hence the crossed pair; over a relay
        // both see the same URL.
        route.emplace(target->direct, c->direct);
      }
    }
    for (const auto& url : relay_urls(addr)) {
      if (!target || route) break;
      // The relay must be in the set of both endpoints and listed in `addr`, since a caller's
      // address may be outdated.
      auto in = [&](const EpCore& e) { return std::find(e.relays.begin(), e.relays.end(), url) != e.relays.end(); };
      if (w->up(url) && in(*target) && in(*c)) route.emplace(RelayAddr{url.text()}, RelayAddr{url.text()});
    }
    // Without a live target both loops leave `route` empty, so an unknown or closed endpoint fails
    // here and `target` is not null below.
    if (!route) throw tw::errorf("no route to endpoint {}", key_text(addr.id));
    if (std::find(target->labels.begin(), target->labels.end(), label) == target->labels.end())
      throw tw::errorf("connection refused: no protocol {}", label);

    auto l = std::make_shared<Link>();
    l->label = label;
    l->id = w->next_conn++;
    l->side[0].remote = target->id;
    l->side[0].ep = c.get();
    l->side[0].paths.push_back(PathInfo{0, route->first, true});
    l->side[1].remote = c->id;
    l->side[1].ep = target.get();
    l->side[1].paths.push_back(PathInfo{0, route->second, true});
    // The count goes down per dial that found both a route and the label. After
    // fail_handshakes(2), the next two such dials fail and the third works.
    if (w->fail_handshakes > 0) {
      --w->fail_handshakes;
      l->fail_hs = true;
    }
    c->links.push_back(l);
    target->links.push_back(l);
    target->incoming.push_back(l);
    target->accept_waiters.wake_all();
    // The wait below must not keep the target's core alive; the dialer needs only the link from
    // here on.
    target.reset();
    try {
      while (l->hs == Handshake::Pending) co_await l->hs_waiters.wait(lk);
    } catch (...) {
      // Abandoned by the caller (its time limit): the acceptor sees it go.
      close_from(*l, 0, 0, "connect abandoned");
      throw;
    }
    // If the acceptor completed the handshake and closed at once, the state is still Done, and the
    // caller gets a connection that has already ended.
    if (l->hs == Handshake::Failed) {
      if (l->fail_hs) throw tw::Error("handshake failed");
      throw_closed(*l, 0);
    }
    lk.unlock();
    std::shared_ptr<Connection> conn = std::make_shared<Conn>(w, l, 0);
    co_return conn;
  }

  tw::Task<std::unique_ptr<tw_p2p::Incoming>> accept() override {
    auto w = w_;
    auto c = c_;
    Lock lk(w->mu);
    for (;;) {
      if (c->closed) co_return nullptr;
      while (!c->incoming.empty()) {
        auto l = std::move(c->incoming.front());
        c->incoming.pop_front();
        // Abandoned dials are skipped, so the caller is not handed a link that can no longer be
        // completed.
        if (l->ended()) continue;
        lk.unlock();
        std::unique_ptr<tw_p2p::Incoming> in = std::make_unique<Incoming>(w, std::move(l));
        co_return in;
      }
      co_await c->accept_waiters.wait(lk);
    }
  }

  // Binds in the same world, so fail_binds makes it return false. If the wait for online() throws,
  // dropping `probe` still closes the endpoint.
  tw::Task<bool> probe_relay(RelayUrl url, std::chrono::nanoseconds limit) override {
    EndpointConfig config;
    config.relays.push_back(std::move(url));
    std::shared_ptr<Endpoint> probe;
    try {
      probe = bind_in(w_, std::move(config));
    } catch (const tw::Error&) {
      co_return false;
    }
    const bool ok = co_await probe->online(limit);
    co_await probe->close();
    co_return ok;
  }

  tw::Task<void> close() override {
    close_now();
    co_return;
  }

  tw::Task<void> closed() override {
    auto w = w_;
    auto c = c_;
    Lock lk(w->mu);
    while (!c->closed) co_await c->closed_waiters.wait(lk);
  }

  bool is_closed() const override {
    Lock lk(w_->mu);
    return c_->closed;
  }

 private:
  static RelayStatus status_locked(const World& w, const EpCore& c) {
    RelayStatus st;
    st.version = c.version;
    st.closed = c.closed;
    // Every relay of a closed endpoint is reported as disconnected, even one that is up.
    for (const auto& r : c.relays) st.relays.push_back(RelayState{r, !c.closed && w.up(r)});
    return st;
  }

  // Runs under one lock and does not wait, which lets both close() and the destructor use it. A
  // second call does nothing.
  void close_now() {
    Lock lk(w_->mu);
    if (c_->closed) return;
    c_->closed = true;
    c_->bump();
    c_->accept_waiters.wake_all();
    c_->closed_waiters.wake_all();
    // Drops the queued links without ending them; the loop over `links` does that, as each waiting
    // dialer still holds its link.
    c_->incoming.clear();
    for (auto& weak : c_->links) {
      auto l = weak.lock();
      if (!l) continue;
      // The endpoint was either dialer or acceptor of the link, and the close must come from its
      // own side so that the other one reads a close by the peer.
      close_from(*l, l->side[0].ep == c_.get() ? 0 : 1, 0, "endpoint closed");
    }
    c_->links.clear();
    // Erases the entry only if it still refers to this core, so that another endpoint registered
    // under the same key would keep its own.
    if (auto it = w_->bound.find(c_->id); it != w_->bound.end() && it->second.lock() == c_) w_->bound.erase(it);
  }

  std::shared_ptr<World> w_;
  std::shared_ptr<EpCore> c_;
};

std::shared_ptr<Endpoint> bind_in(const std::shared_ptr<World>& w, EndpointConfig config) {
  SecretKey secret = config.secret ? *config.secret : SecretKey::generate();
  auto c = std::make_shared<EpCore>(std::move(secret));
  c->id = c->secret.public_key();
  c->relays = std::move(config.relays);
  c->public_relays = std::move(config.public_relays);
  c->labels = std::move(config.labels);
  Lock lk(w->mu);
  if (w->fail_binds) throw tw::Error("cannot bind endpoint");
  // A key can be bound again once its former endpoint has closed or gone, but two live endpoints
  // cannot share it.
  if (auto it = w->bound.find(c->id); it != w->bound.end()) {
    auto other = it->second.lock();
    if (other && !other->closed) throw tw::Error("endpoint key already bound");
  }
  // The low two bytes of the counter become the last two of the address: 1 gives 0 and 1, 258
  // gives 1 and 2.
  const std::uint32_t n = w->next_ip++;
  c->direct = IpAddr{boost::asio::ip::make_address_v4(
                         boost::asio::ip::address_v4::bytes_type{10, 99, static_cast<unsigned char>((n >> 8) & 0xFF),
                                                                 static_cast<unsigned char>(n & 0xFF)}),
                     4433};
  w->bound[c->id] = c;
  return std::make_shared<Ep>(w, std::move(c));
}

}  // namespace fab

Fabric::Fabric() : world_(std::make_shared<World>()) {}
Fabric::~Fabric() = default;

std::shared_ptr<Endpoint> Fabric::bind(EndpointConfig config) { return fab::bind_in(world_, std::move(config)); }

void Fabric::set_relay_up(const RelayUrl& url, bool up) {
  fab::Lock lk(world_->mu);
  world_->relays[url.text()] = up;
  for (auto& [key, weak] : world_->bound) {
    auto c = weak.lock();
    // Wakes status waiters of each endpoint that uses the relay, even if the state was set to what
    // it already was.
    if (c && std::find(c->relays.begin(), c->relays.end(), url) != c->relays.end()) c->bump();
  }
}

bool Fabric::relay_up(const RelayUrl& url) const {
  fab::Lock lk(world_->mu);
  return world_->up(url);
}

void Fabric::fail_binds(bool fail) {
  fab::Lock lk(world_->mu);
  world_->fail_binds = fail;
}

void Fabric::fail_handshakes(int n) {
  fab::Lock lk(world_->mu);
  world_->fail_handshakes = n;
}

void Fabric::set_pipe_capacity(std::size_t bytes) {
  fab::Lock lk(world_->mu);
  // At least 1, because a pipe without capacity would block its writer forever. Pipes already made
  // keep their capacity.
  world_->pipe_capacity = bytes == 0 ? 1 : bytes;
}

void Fabric::withhold_streams(bool withhold) {
  fab::Lock lk(world_->mu);
  // Holds back only the opening of new streams; existing streams and accepts go on.
  world_->withhold_streams = withhold;
  if (withhold) return;
  for (auto& [key, weak] : world_->bound) {
    auto c = weak.lock();
    if (!c) continue;
    // Opens blocked in wait_credit recheck the flag only when woken, so lifting the hold has to
    // reach every live link.
    for (auto& wl : c->links)
      if (auto l = wl.lock()) l->credit_waiters.wake_all();
  }
}

void Fabric::lose(Connection& conn) {
  // The cast yields null for a connection of another implementation, which has no link to act on.
  auto* c = dynamic_cast<fab::Conn*>(&conn);
  if (!c) throw tw::Error("not a fabric connection");
  c->lose();
}

void Fabric::switch_path(Connection& conn, TransportAddr remote) {
  auto* c = dynamic_cast<fab::Conn*>(&conn);
  if (!c) throw tw::Error("not a fabric connection");
  c->switch_path(std::move(remote));
}

}  // namespace tw_p2p
