#pragma once

namespace korvela::test {

// While one of these lives, every new thread that its own thread starts fails
// to start, as when the process has reached the system's limit of threads
// (which root, who runs the tests, is not held to): std::thread throws
// std::system_error with EAGAIN. Other threads (a test server's) start
// theirs as usual. Only the test programs that use it have the stand-in for
// pthread_create that makes it so.
class ThreadCreationFails {
 public:
  ThreadCreationFails();
  ~ThreadCreationFails();
  ThreadCreationFails(const ThreadCreationFails&) = delete;
  ThreadCreationFails& operator=(const ThreadCreationFails&) = delete;
};

}  // namespace korvela::test
