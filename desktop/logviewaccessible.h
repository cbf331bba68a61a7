// What a screen reader sees of the log view: Qt's accessible text interface over it.
//
// The view is read-only, multi-line text: its text is the shown lines, each followed by a line
// break (LogView::toPlainText), with the caret and one selection, the characters' rectangles and
// the offset under a point; a screen reader may move the caret and select. The view announces the
// lines it shows as inserted text at the end, and every move of the caret or the selection.
// logview::installAccessibility() makes Qt build this interface for every LogView.
#pragma once

class LogView;

namespace logview {

void installAccessibility();

} // namespace logview
