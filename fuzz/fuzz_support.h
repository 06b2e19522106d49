#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace korvela::fuzz {

// The readers under test take a path, so every input is written to one file
// of this process (in KORVELA_FUZZ_TMPDIR, /dev/shm by default) and read
// back from there.
class InputFile {
 public:
  InputFile() {
    // /dev/shm keeps the many small writes off the disk.
    const char* folder = std::getenv("KORVELA_FUZZ_TMPDIR");
    path_ =
        std::string(folder && *folder ? folder : "/dev/shm") + "/korvela-fuzz-" + std::to_string(::getpid()) + ".ini";
  }
  ~InputFile() { ::unlink(path_.c_str()); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Replaces the file's content with the input; aborts when the disk refuses,
  // since every later run would then test a stale file.
  const std::string& Write(const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
      const ssize_t put = ::write(fd, data + done, size - done);
      if (put <= 0) std::abort();
      done += static_cast<std::size_t>(put);
    }
    ::close(fd);
    return path_;
  }

 private:
  std::string path_;
};

// Stops the run with a message, so libFuzzer keeps the input as a crash.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace korvela::fuzz
