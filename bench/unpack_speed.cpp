// Unpacks one packed image to nowhere, with the write's own readers and
// with libarchive (its raw format for .gz and .bz2, its zip format for a
// .zip), and prints the time of each and whether each took the file as
// sound. bench/unpack_speed.sh runs it on gzip, bzip2 and zip files, with
// and without bytes after the packed data, to weigh libarchive in place of
// the readers' own loops over zlib and libbz2.
//
//   korvela_bench_unpack FILE

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "media/image_check.h"
#include "media/image_reader.h"

namespace media = korvela::media;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBlock = 4 * 1024 * 1024;

struct Run {
  double seconds = 0;
  unsigned long long bytes = 0;
  std::string error;
};

Run Ours(const char* path) {
  Run run;
  const auto start = Clock::now();
  const media::ImageInfo info = media::CheckImage(path);
  if (info.kind == media::ImageKind::Unusable) {
    run.error = info.error;
    return run;
  }
  auto reader = media::OpenImageReader(path, info, &run.error);
  std::vector<unsigned char> buffer(kBlock);
  for (bool end = !reader; !end;) {
    const media::ReadResult read = reader->Read(buffer.data(), buffer.size());
    if (!read.error.empty()) {
      run.error = read.error;
      break;
    }
    run.bytes += read.bytes;
    end = read.end;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

Run Libarchive(const char* path) {
  Run run;
  const auto start = Clock::now();
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_filter_bzip2(a);
  archive_read_support_format_zip(a);
  archive_read_support_format_raw(a);
  archive_entry* entry = nullptr;
  if (archive_read_open_filename(a, path, 1024 * 1024) != ARCHIVE_OK ||
      archive_read_next_header(a, &entry) != ARCHIVE_OK) {
    run.error = archive_error_string(a) ? archive_error_string(a) : "no entry";
  } else {
    std::vector<unsigned char> buffer(kBlock);
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
      if (n < 0) {
        run.error = archive_error_string(a) ? archive_error_string(a) : "read error";
        break;
      }
      if (n == 0) break;
      run.bytes += static_cast<unsigned long long>(n);
    }
  }
  archive_read_free(a);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

void Print(const char* who, const Run& run) {
  std::printf("%s: %.3f s, %llu bytes, %.0f MiB/s, %s\n", who, run.seconds, run.bytes,
              run.seconds > 0 ? static_cast<double>(run.bytes) / 1048576 / run.seconds : 0.0,
              run.error.empty() ? "sound" : ("error: " + run.error).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  Print("ours", Ours(argv[1]));
  Print("libarchive", Libarchive(argv[1]));
  return 0;
}
