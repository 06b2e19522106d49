#include <lzma.h>
#include <sys/mman.h>

#include <cstdlib>
#include <new>
#include <thread>

#include "media/unpackers.h"

namespace korvela::media {
namespace {

// The threaded decoder's large buffers (a block's whole output, its input,
// the dictionary) are mapped for themselves and unmapped when freed. From
// malloc, freed ones stay in the threads' arenas once glibc has raised its
// mmap threshold, and the resident memory ran 10 to 30 MiB above what
// liblzma counts against its limit; mapped, it is what liblzma counts.
// Each allocation carries its length and kind in front of it, 64 bytes so
// that what follows stays as aligned as malloc's.
constexpr std::size_t kHeader = 64;
constexpr std::size_t kMapFrom = 1024 * 1024;

struct AllocationHead {
  std::size_t length;
  bool mapped;
};

void* Allocate(void*, std::size_t count, std::size_t size) {
  if (size != 0 && count > (SIZE_MAX - kHeader) / size) return nullptr;
  const std::size_t length = count * size + kHeader;
  void* start = nullptr;
  if (length >= kMapFrom) {
    start = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED) return nullptr;
  } else {
    start = std::malloc(length);
    if (start == nullptr) return nullptr;
  }
  new (start) AllocationHead{length, length >= kMapFrom};
  return static_cast<unsigned char*>(start) + kHeader;
}

void Release(void*, void* pointer) {
  if (pointer == nullptr) return;
  void* start = static_cast<unsigned char*>(pointer) - kHeader;
  const AllocationHead head = *static_cast<AllocationHead*>(start);
  if (head.mapped) {
    ::munmap(start, head.length);
  } else {
    std::free(start);
  }
}

const lzma_allocator kMappingAllocator = {Allocate, Release, nullptr};

// liblzma's multi-threaded decoder: blocks of a file made with xz -T are
// unpacked on several threads at once, as xz -dc -T0 does.
class XzReader : public ImageReader {
 public:
  XzReader(PackedInput input, const ReaderOptions& options) : input_(std::move(input)) {
    stream_.allocator = &kMappingAllocator;
    lzma_mt mt{};
    mt.flags = LZMA_CONCATENATED;
    mt.threads = options.xz_threads != 0 ? options.xz_threads : std::max(1u, std::thread::hardware_concurrency());
    // Threads are taken only while their blocks fit the budget, so the
    // budget, not the count of processors, decides how many run at once;
    // a file that needs more than the budget even on one thread (a hostile
    // dictionary size) is refused rather than allowed to take the memory.
    mt.memlimit_threading = options.xz_memory_limit;
    mt.memlimit_stop = options.xz_memory_limit;
    ready_ = lzma_stream_decoder_mt(&stream_, &mt) == LZMA_OK;
  }
  ~XzReader() override { lzma_end(&stream_); }
  XzReader(const XzReader&) = delete;
  XzReader& operator=(const XzReader&) = delete;

  ReadResult Read(unsigned char* out, std::size_t size) override {
    if (!ready_) return {0, false, "The xz decoder could not be started."};
    if (ended_) return {0, true, {}};
    stream_.next_out = out;
    stream_.avail_out = size;
    while (stream_.avail_out > 0) {
      std::string error;
      if (!input_.Refill(&error)) return {0, false, error};
      stream_.next_in = input_.data();
      stream_.avail_in = input_.available();
      const lzma_ret result = lzma_code(&stream_, input_.Exhausted() ? LZMA_FINISH : LZMA_RUN);
      input_.Consume(input_.available() - stream_.avail_in);
      if (result == LZMA_STREAM_END) {
        ended_ = true;
        break;
      }
      if (result == LZMA_MEMLIMIT_ERROR) return {0, false, kUnpackMemoryText};
      if (result == LZMA_MEM_ERROR) return {0, false, "There is not enough memory to unpack the image."};
      if (result != LZMA_OK) return {0, false, kDamagedImageText};
    }
    return {size - stream_.avail_out, ended_, {}};
  }

  std::uint64_t FileBytesRead() const override { return input_.BytesRead(); }

 private:
  PackedInput input_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool ready_ = false;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<ImageReader> MakeXzReader(PackedInput input, const ReaderOptions& options) {
  return std::make_unique<XzReader>(std::move(input), options);
}

}  // namespace korvela::media
