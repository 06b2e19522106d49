#include "update/update_check.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "core/worker_pool.h"
#include "update/update_file.h"
#include "update/version_text.h"

namespace korvela::update {
namespace {

// Never destroyed: a check still running may hold it while the program's
// static objects are being torn down.
std::mutex& CheckMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::atomic<std::size_t> running_checks{0};

// The checks' threads. Never destroyed either: a check may wait for an
// answer to its prompt as long as the program runs, and the program must
// not wait for it when it ends. Up to four run at once, each check waiting
// for its prompt holding one, so a check asked for meanwhile still runs.
core::WorkerPool& CheckWorkers() {
  static auto* pool = new core::WorkerPool("update check", 4);
  return *pool;
}

}  // namespace

std::string UpdatePromptMessage(const std::string& product_name) {
  return "ACTUALIZACION DISPONIBLE !!\r" + product_name + " tiene nueva versión";
}

std::string LocalCopyPath(const std::string& folder, const std::string& file_name) {
  if (!folder.empty() && folder.back() == '/') return folder + file_name;
  return folder + "/" + file_name;
}

namespace {

// Steps that touch the local copy: delete it, fetch it anew, read it. They
// run under the lock, so one check never reads a copy another has written.
UpdateCheckResult FetchAndRead(const UpdateCheckConfig& config) {
  std::lock_guard lock(CheckMutex());
  const core::ProgramTexts& texts = config.texts;
  const std::string local_copy = LocalCopyPath(config.local_folder, texts.UpdateFileName);

  // A copy left by an earlier check goes first, so a failed fetch leaves
  // none. Whether the deletion worked does not matter: a successful fetch
  // replaces the file anyway.
  ::unlink(local_copy.c_str());

  UpdateCheckResult result;
  if (!FetchToFile(config.update_base_address + texts.UpdateFileName, local_copy, config.fetch)) return result;

  result.published_version = ReadPublishedVersion(local_copy);
  result.outcome = IsNewerVersion(result.published_version, texts.CurrentVersion) ? UpdateOutcome::Prompted
                                                                                  : UpdateOutcome::NothingNewer;
  return result;
}

}  // namespace

UpdateCheckResult UpdateCheck(const UpdateCheckConfig& config, const UpdatePrompt& prompt, const UpdateOpener& open) {
  UpdateCheckResult result = FetchAndRead(config);
  if (result.outcome != UpdateOutcome::Prompted) return result;

  // The lock is free again: the user may take as long as they like to
  // answer, and a check asked for meanwhile must not wait for that.
  const core::ProgramTexts& texts = config.texts;
  result.answer = prompt ? prompt(UpdatePromptMessage(texts.ProductName)) : 0;
  if (!open) return result;
  if (result.answer == kAnswerDownload) {
    open(texts.ProductPageAddress);
  } else if (result.answer == kAnswerVisitWeb) {
    open(config.maker_home_address);
  }
  return result;
}

void StartUpdateCheck(UpdateCheckConfig config, UpdatePrompt prompt, UpdateOpener open) {
  ++running_checks;
  const core::Outcome queued = CheckWorkers().Submit(
      [config = std::move(config), prompt = std::move(prompt), open = std::move(open)](std::stop_token) {
        UpdateCheck(config, prompt, open);
        return core::Outcome::Success();
      },
      // A check fails silently, whatever went wrong; the pool has caught
      // what it threw.
      [](const core::Outcome&) { --running_checks; });
  // No thread could be started: this check is skipped, as silently as a
  // failed fetch.
  if (!queued) --running_checks;
}

std::size_t UpdateChecksRunning() { return running_checks.load(); }

}  // namespace korvela::update
