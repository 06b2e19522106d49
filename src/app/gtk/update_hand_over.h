#pragma once

#include <functional>
#include <string>

#include "core/origins.h"
#include "core/program_texts.h"
#include "update/fetch.h"

namespace korvela::app {

// The update check runs on a worker thread; these hand its questions and
// its addresses over to the GUI thread.

// For a worker thread: shows the update prompt on the GUI thread, waits for
// the answer and returns it. A prompt that goes away without an answer
// counts as dismissed (0). Called on the GUI thread itself it cannot wait
// and returns 0 at once.
int AskOnGuiThread(const std::string& message);

// For any thread: opens the address with the default handler on the GUI
// thread, without waiting.
void OpenOnGuiThread(const std::string& address);

// What the main window calls to start one check on a worker thread: the
// remote file comes from the update origin, "Visitar WEB" opens the maker's
// origin, and the local copy lives in `local_folder`.
std::function<void(const core::ProgramTexts&)> MakeUpdateStarter(const core::Origins& origins, std::string local_folder,
                                                                 update::FetchOptions fetch = {});

}  // namespace korvela::app
