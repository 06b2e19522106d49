#pragma once

#include "core/question.h"

namespace korvela::ui {

// Asked before anything would end a running write: closing its window,
// closing the main window, Ctrl+Q. Keeping on is the default, so that Enter
// or a dismissed question never leaves a drive half written.
inline constexpr const char* kStopWriteTitle = "Stop writing?";
inline constexpr const char* kStopWriteText = "A drive is being written. Stop and leave it incomplete?";
inline constexpr const char* kKeepWritingText = "Keep writing";
inline constexpr const char* kStopWritingText = "Stop and leave it incomplete";
inline constexpr int kKeepWriting = 0;
inline constexpr int kStopWriting = 1;

inline core::Question StopWriteQuestion() {
  core::Question question;
  question.title = kStopWriteTitle;
  question.message = kStopWriteText;
  question.buttons = {{kStopWriting, kStopWritingText}, {kKeepWriting, kKeepWritingText}};
  question.default_result = kKeepWriting;
  question.icon_name = "dialog-warning";
  return question;
}

}  // namespace korvela::ui
