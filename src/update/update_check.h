#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/program_texts.h"
#include "update/fetch.h"

namespace korvela::update {

// Result values of the update prompt's buttons.
inline constexpr int kAnswerDownload = 6;  // "DESCARGAR"
inline constexpr int kAnswerVisitWeb = 7;  // "Visitar WEB"
inline constexpr int kAnswerLater = 2;     // "Luego"

inline constexpr const char* kPromptTitle = "Information";

// "ACTUALIZACION DISPONIBLE !!", a carriage return, then the product's name
// followed by " tiene nueva versión".
std::string UpdatePromptMessage(const std::string& product_name);

// Shows the update prompt with the given message and returns the result value
// of the button pressed (any other value when the prompt was dismissed).
using UpdatePrompt = std::function<int(const std::string& message)>;
// Opens an address in the default browser; the outcome does not matter.
using UpdateOpener = std::function<void(const std::string& address)>;

// Everything one check needs, held by value so that a check still running on
// its worker thread depends on nothing that the program may free meanwhile.
struct UpdateCheckConfig {
  core::ProgramTexts texts;
  // The folder that holds the local copy (the executable's folder).
  std::string local_folder;
  // The remote update file is this address followed by texts.UpdateFileName.
  std::string update_base_address;
  // Opened by the answer "Visitar WEB".
  std::string maker_home_address;
  FetchOptions fetch;
};

enum class UpdateOutcome {
  FetchFailed,   // no answer, or a status outside 100..299; nothing shown
  NothingNewer,  // equal, lower or unconvertible version; nothing shown
  Prompted,      // the prompt was shown and its answer acted on
};

struct UpdateCheckResult {
  UpdateOutcome outcome = UpdateOutcome::FetchFailed;
  std::string published_version;  // as read from the local copy
  int answer = 0;                 // the prompt's answer when Prompted
};

// The local copy: `folder` followed by one separator and `file_name`.
std::string LocalCopyPath(const std::string& folder, const std::string& file_name);

// Runs one complete check on the calling thread: deletes the local copy,
// fetches the remote file into it, reads "ver_final" of "UPDATES", and when
// that number is greater than texts.CurrentVersion asks `prompt` and acts on
// the answer: DESCARGAR opens texts.ProductPageAddress, "Visitar WEB" the
// maker's home page, anything else nothing. The steps on the local copy run
// one check at a time in the process: a check that starts while another is
// deleting, fetching or reading waits until that one has read its copy, so
// the two never touch each other's file. The prompt is outside that: a
// check never waits for another check's prompt to be answered.
UpdateCheckResult UpdateCheck(const UpdateCheckConfig& config, const UpdatePrompt& prompt, const UpdateOpener& open);

// Runs UpdateCheck on one of the update check's worker threads, which
// nobody waits for, not even the program as it ends. Everything is moved
// into the task.
void StartUpdateCheck(UpdateCheckConfig config, UpdatePrompt prompt, UpdateOpener open);

// How many checks started by StartUpdateCheck have not ended yet.
std::size_t UpdateChecksRunning();

}  // namespace korvela::update
