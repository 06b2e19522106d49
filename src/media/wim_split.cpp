#include "media/wim_split.h"

#include <wimlib.h>

#include <memory>
#include <mutex>

#include "media/windows_stick_texts.h"

namespace korvela::media {
namespace fs = std::filesystem;
namespace {

struct WimFree {
  void operator()(WIMStruct* wim) const { wimlib_free(wim); }
};

struct SplitContext {
  const std::function<void(std::uint64_t, std::uint64_t)>* progress;
  std::stop_token stop;
  std::vector<fs::path> parts;
};

enum wimlib_progress_status OnProgress(enum wimlib_progress_msg message, union wimlib_progress_info* info,
                                       void* context_pointer) {
  auto* context = static_cast<SplitContext*>(context_pointer);
  if (context->stop.stop_requested()) return WIMLIB_PROGRESS_STATUS_ABORT;
  if (message == WIMLIB_PROGRESS_MSG_SPLIT_BEGIN_PART && info->split.part_name != nullptr) {
    context->parts.emplace_back(info->split.part_name);
  }
  // The split's own messages count over the whole file; the write messages
  // between them start again at every part.
  if ((message == WIMLIB_PROGRESS_MSG_SPLIT_BEGIN_PART || message == WIMLIB_PROGRESS_MSG_SPLIT_END_PART) &&
      *context->progress) {
    (*context->progress)(info->split.completed_bytes, info->split.total_bytes);
  }
  return WIMLIB_PROGRESS_STATUS_CONTINUE;
}

void InitOnce() {
  static std::once_flag once;
  // Errors go back as codes; the library prints nothing of its own.
  std::call_once(once, [] { wimlib_global_init(0); });
}

}  // namespace

WimSplitResult SplitWim(const fs::path& wim, const fs::path& first_part, std::uint64_t part_bytes,
                        const std::function<void(std::uint64_t, std::uint64_t)>& progress, std::stop_token stop) {
  InitOnce();
  WimSplitResult result;
  SplitContext context{.progress = &progress, .stop = stop, .parts = {}};
  WIMStruct* opened = nullptr;
  const int open_error = wimlib_open_wim_with_progress(wim.c_str(), 0, &opened, OnProgress, &context);
  std::unique_ptr<WIMStruct, WimFree> handle(opened);
  if (open_error != 0) {
    result.error = WimSplitError::Damaged;
    result.message = kWimUnreadableText;
    return result;
  }
  const int split_error = wimlib_split(handle.get(), first_part.c_str(), part_bytes, 0);
  if (split_error == 0) {
    result.parts = std::move(context.parts);
    return result;
  }
  std::error_code ignored;
  for (const fs::path& part : context.parts) fs::remove(part, ignored);
  if (split_error == WIMLIB_ERR_ABORTED_BY_PROGRESS) {
    result.error = WimSplitError::Cancelled;
    result.message = kCopyCancelledText;
  } else if (split_error == WIMLIB_ERR_UNSUPPORTED) {
    result.error = WimSplitError::CannotSplit;
    result.message = kSolidWimCannotSplitText;
  } else {
    result.error = WimSplitError::Failed;
    result.message = std::string("The split of sources/install.wim failed: ") +
                     wimlib_get_error_string(static_cast<enum wimlib_error_code>(split_error));
  }
  return result;
}

}  // namespace korvela::media
