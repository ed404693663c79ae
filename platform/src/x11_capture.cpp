#include "platform/src/x11_capture.hpp"

#include "platform/src/x11.hpp"
#include "tw-protocol/src/base/error.hpp"

namespace tw::platform::capture {

struct MonitorGrabber::Impl {
  x11::Display display;
  std::unique_ptr<x11::ShmGrabber> grabber;
};

MonitorGrabber::MonitorGrabber(uint32_t position) : impl_(std::make_unique<Impl>()) {
  const auto monitors = impl_->display.monitors();
  if (position == 0) position = 1;
  if (position > monitors.size()) throw tw::Error("no such display");
  const auto& m = monitors[position - 1];
  if (m.width == 0 || m.height == 0) throw tw::Error("cannot read the display size");
  impl_->grabber = std::make_unique<x11::ShmGrabber>(impl_->display, m.x, m.y, m.width, m.height);
}

MonitorGrabber::~MonitorGrabber() = default;

uint32_t MonitorGrabber::width() const { return impl_->grabber->width(); }
uint32_t MonitorGrabber::height() const { return impl_->grabber->height(); }
uint32_t MonitorGrabber::stride() const { return impl_->grabber->stride(); }
void MonitorGrabber::grab() { impl_->grabber->grab(); }
const uint8_t* MonitorGrabber::data() const { return impl_->grabber->data(); }

}  // namespace tw::platform::capture
