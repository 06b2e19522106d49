#pragma once

#include <filesystem>

namespace korvela::test {

// The web engine's network process is started once and lives as long as the
// test program. It writes a profile's disk cache, cookies and storage up to
// seconds after the profile's session has gone, and makes the folders it
// writes into again: a profile removed when its test ended can be back
// moments later. A folder named here is removed once more when the test
// program exits, after its network process has been ended, so that nothing
// can write into it any more. The program exits that way also when a test
// fails.
void RemoveAgainAtExit(const std::filesystem::path& folder);

}  // namespace korvela::test
