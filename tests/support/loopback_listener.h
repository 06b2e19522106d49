#pragma once

#include <string>

namespace korvela::test {

// A TCP socket on 127.0.0.1, on a port the system picked, that listens but
// answers nothing by itself: the kernel completes each connection into the
// backlog and the client waits for bytes that never come. A test that wants
// to answer takes the connections with Accept and writes what it likes.
class LoopbackListener {
 public:
  LoopbackListener();
  // Closes the socket; once the object is gone nothing listens on the port.
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int Port() const { return port_; }
  std::string Origin(const std::string& scheme = "http") const;  // "SCHEME://127.0.0.1:PORT"

  // Waits for the next connection and returns its descriptor, which the
  // caller closes; returns -1 once Shutdown has been called.
  int Accept();
  // Wakes an Accept waiting on another thread. The descriptor stays open
  // until the destructor, so that thread never sees it closed under it.
  void Shutdown();

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace korvela::test
