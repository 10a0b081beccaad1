// Marks the span in which the socket layer is in use.
//
// Some platforms need the socket library started before the first socket
// call and stopped after the last; on Linux there is nothing to do, so
// construction and destruction do nothing and never fail. HostInfo holds
// one while it collects adapter information.
#pragma once

namespace ka::tav::osdep {

class SocketInit {
public:
  SocketInit() = default;
  virtual ~SocketInit() = default;
  SocketInit(const SocketInit&) = delete;
  SocketInit& operator=(const SocketInit&) = delete;
};

}  // namespace ka::tav::osdep
