#pragma once

#include <webkit/webkit.h>

#include <functional>

#include "downloads/page_snapshot.h"

namespace korvela::browser::engine {

// Reads what a published checksum may be taken from off the page a view
// shows: its address, its text and the absolute addresses of its links,
// through a script in a world of its own, so the page's scripts neither see
// nor change it. `done` is called exactly once on this thread: with the
// snapshot, or with an empty one when there is no view, the script fails or
// the page does not answer within kPageSnapshotTimeout.
void SnapshotPage(WebKitWebView* view, std::function<void(downloads::PageSnapshot)> done);

inline constexpr unsigned kPageSnapshotTimeoutSeconds = 5;
// A page's text and links beyond these are not read.
inline constexpr int kPageSnapshotMaxText = 1024 * 1024;
inline constexpr int kPageSnapshotMaxLinks = 2000;

}  // namespace korvela::browser::engine
