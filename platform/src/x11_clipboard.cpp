// The CLIPBOARD owner: answers SelectionRequest events for TARGETS and the
// targets it holds, small entries in one property and large ones by INCR.
#include "platform/src/x11_clipboard.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/src/x11.hpp"

namespace tw::platform::x11 {

namespace {

// One target held: its atom and a shared copy of its bytes.
struct Held {
  xcb_atom_t atom = XCB_ATOM_NONE;
  std::shared_ptr<const std::string> bytes;
};

// One INCR transfer under way: the next chunk goes when the requestor
// deletes `property` from `requestor`.
struct Transfer {
  xcb_window_t requestor = 0;
  xcb_atom_t property = XCB_ATOM_NONE;
  xcb_atom_t type = XCB_ATOM_NONE;
  std::shared_ptr<const std::string> bytes;
  std::size_t sent = 0;
};

}  // namespace

struct ClipboardOwner::Impl {
  Display display;
  xcb_connection_t* c = nullptr;
  xcb_window_t win = 0;
  xcb_atom_t clipboard = 0, targets = 0, multiple = 0, timestamp = 0, incr = 0;
  std::size_t chunk = 0;

  std::mutex mu;
  std::vector<Held> held;  // under mu

  std::deque<Transfer> transfers;  // the serving thread's alone
  std::atomic<bool> stop{false};
  std::thread thread;

  explicit Impl(const std::string& name) : display(name) {
    c = display.connection();
    win = xcb_generate_id(c);
    const uint32_t values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, display.root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, values);
    clipboard = intern_atom(c, "CLIPBOARD");
    targets = intern_atom(c, "TARGETS");
    multiple = intern_atom(c, "MULTIPLE");
    timestamp = intern_atom(c, "TIMESTAMP");
    incr = intern_atom(c, "INCR");
    // A property of this size fits one core request (the 24-byte header of
    // ChangeProperty included, with room to spare); BIG-REQUESTS is not
    // assumed of the reader's side of the server.
    const std::size_t core = static_cast<std::size_t>(xcb_get_setup(c)->maximum_request_length) * 4;
    chunk = std::min<std::size_t>(core > 1024 ? core - 256 : 1024, 256 * 1024);
    xcb_flush(c);
    thread = std::thread([this] { serve(); });
  }

  ~Impl() {
    stop = true;
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = win;
    ev.type = XCB_ATOM_STRING;
    xcb_send_event(c, 0, win, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(c);
    thread.join();
  }

  bool owns() {
    auto ck = xcb_get_selection_owner(c, clipboard);
    xcb_get_selection_owner_reply_t* r = xcb_get_selection_owner_reply(c, ck, nullptr);
    const bool ours = r && r->owner == win;
    std::free(r);
    return ours;
  }

  void serve() {
    while (!stop) {
      xcb_generic_event_t* ev = xcb_wait_for_event(c);
      if (!ev) return;  // the connection broke
      switch (ev->response_type & 0x7f) {
        case XCB_SELECTION_REQUEST:
          answer(*reinterpret_cast<xcb_selection_request_event_t*>(ev));
          break;
        case XCB_PROPERTY_NOTIFY:
          deleted(*reinterpret_cast<xcb_property_notify_event_t*>(ev));
          break;
        case XCB_DESTROY_NOTIFY:
          gone(reinterpret_cast<xcb_destroy_notify_event_t*>(ev)->window);
          break;
        default:
          break;  // errors of requests to vanished windows, our own notices
      }
      std::free(ev);
    }
  }

  void watch(xcb_window_t w, bool on) {
    const uint32_t mask[] = {on ? uint32_t(XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY) : 0u};
    xcb_change_window_attributes(c, w, XCB_CW_EVENT_MASK, mask);
  }

  // Stops watching a requestor once no transfer to it is left.
  void forget(xcb_window_t w) {
    if (std::none_of(transfers.begin(), transfers.end(), [&](const Transfer& t) { return t.requestor == w; }))
      watch(w, false);
  }

  void answer(const xcb_selection_request_event_t& req) {
    const xcb_atom_t property = req.property == XCB_NONE ? req.target : req.property;
    bool ok = false;
    if (req.selection == clipboard && req.target == targets) {
      std::vector<xcb_atom_t> atoms{targets, timestamp};
      {
        std::lock_guard lock(mu);
        for (const Held& h : held) atoms.push_back(h.atom);
      }
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<uint32_t>(atoms.size()), atoms.data());
      ok = true;
    } else if (req.selection == clipboard && req.target != multiple) {
      std::shared_ptr<const std::string> bytes;
      {
        std::lock_guard lock(mu);
        for (const Held& h : held)
          if (h.atom == req.target) bytes = h.bytes;
      }
      if (bytes && bytes->size() <= chunk) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, property, req.target, 8,
                            static_cast<uint32_t>(bytes->size()), bytes->data());
        ok = true;
      } else if (bytes) {
        // INCR: the size first; every deletion of the property asks for the next chunk.
        std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == req.requestor && t.property == property; });
        if (transfers.size() >= kMaxTransfers) {
          const xcb_window_t oldest = transfers.front().requestor;
          transfers.pop_front();
          forget(oldest);
        }
        watch(req.requestor, true);
        const uint32_t size = static_cast<uint32_t>(std::min<std::size_t>(bytes->size(), UINT32_MAX));
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, property, incr, 32, 1, &size);
        transfers.push_back({req.requestor, property, req.target, std::move(bytes), 0});
        ok = true;
      }
    }
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req.time;
    n.requestor = req.requestor;
    n.selection = req.selection;
    n.target = req.target;
    n.property = ok ? property : XCB_NONE;
    xcb_send_event(c, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(c);
  }

  void deleted(const xcb_property_notify_event_t& ev) {
    if (ev.state != XCB_PROPERTY_DELETE) return;
    auto it = std::find_if(transfers.begin(), transfers.end(),
                           [&](const Transfer& t) { return t.requestor == ev.window && t.property == ev.atom; });
    if (it == transfers.end()) return;
    Transfer& t = *it;
    const std::size_t n = std::min(chunk, t.bytes->size() - t.sent);
    // The last chunk is followed by an empty property, which ends the transfer.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, t.requestor, t.property, t.type, 8, static_cast<uint32_t>(n),
                        t.bytes->data() + t.sent);
    t.sent += n;
    if (n == 0) {
      const xcb_window_t w = t.requestor;
      transfers.erase(it);
      forget(w);
    }
    xcb_flush(c);
  }

  void gone(xcb_window_t w) {
    std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == w; });
  }
};

ClipboardOwner::ClipboardOwner(const std::string& display) : impl_(std::make_unique<Impl>(display)) {}
ClipboardOwner::~ClipboardOwner() = default;

bool ClipboardOwner::own(Targets targets) {
  std::vector<Held> held;
  for (auto& [name, bytes] : targets) {
    const xcb_atom_t atom = intern_atom(impl_->c, name);
    if (atom == XCB_ATOM_NONE) continue;
    held.push_back({atom, std::make_shared<const std::string>(std::move(bytes))});
  }
  {
    std::lock_guard lock(impl_->mu);
    impl_->held = std::move(held);
  }
  xcb_set_selection_owner(impl_->c, impl_->win, impl_->clipboard, XCB_CURRENT_TIME);
  // The owner query is answered after the change: one connection, in order.
  return impl_->owns();
}

bool ClipboardOwner::owns() { return impl_->owns(); }

void ClipboardOwner::release() {
  if (!impl_->owns()) return;
  xcb_set_selection_owner(impl_->c, XCB_NONE, impl_->clipboard, XCB_CURRENT_TIME);
  xcb_flush(impl_->c);
}

std::size_t ClipboardOwner::chunk() const { return impl_->chunk; }

}  // namespace tw::platform::x11
