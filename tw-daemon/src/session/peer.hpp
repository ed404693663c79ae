#pragma once
// Who is behind a request: a paired phone (with its device id), the web
// panel, or the control socket's computer-use identity (which runs no
// session and is only used for the access check). Shared read-only by a
// session and all its request tasks.
#include <string>
#include <utility>
#include <variant>

namespace tarnwell::session {

struct Peer {
  struct Device {
    std::string id;  // the phone's endpoint id, the key of its `devices` row
  };
  struct Local {};
  struct Internal {};

  std::variant<Device, Local, Internal> who;

  static Peer device(std::string id) { return Peer{Device{std::move(id)}}; }
  static Peer local() { return Peer{Local{}}; }
  static Peer internal() { return Peer{Internal{}}; }

  bool is_device() const { return std::holds_alternative<Device>(who); }
  bool is_local() const { return std::holds_alternative<Local>(who); }
  bool is_internal() const { return std::holds_alternative<Internal>(who); }
  // The phone's device id; null for the other peers.
  const std::string* device_id() const {
    const auto* d = std::get_if<Device>(&who);
    return d ? &d->id : nullptr;
  }
};

}  // namespace tarnwell::session
