// An Enter key held down: the keyboard repeats it, each repeat a press, or
// (on an X server without detectable auto-repeat) a release and a press of
// the same time, which the toolkit marks as repeats only when the press came
// in with the release. A window opened by an Enter (its press or a repeat's
// release) would take the repeats that follow for new presses and close at
// once. WatchEnterKey notes every Enter release the program sees, so that a
// repeat's press is told from a new one wherever it arrives;
// IgnoreHeldEnter keeps a window's controls from acting on repeats. GUI
// thread.
#ifndef CVGAME30_HELD_ENTER_H_
#define CVGAME30_HELD_ENTER_H_

class QKeyEvent;
class QWidget;

// Whether |event| is a press or a release of Return or Enter.
bool IsEnterKey(const QKeyEvent* event);

// Starts noting the program's Enter releases (an event filter of the
// application object, made once per application object). Called by every
// window that may open a box on an Enter, before the user can press it.
void WatchEnterKey();

// Whether |event|, a press of Enter, repeats a key held down: marked as a
// repeat, or of the time of the last Enter release the program saw (a
// timestamp of 0 is no time).
bool IsHeldEnterRepeat(const QKeyEvent* event);

// From now on, while |window| lives, the presses of an Enter held down
// (IsHeldEnterRepeat) reach neither it nor its children; a new press does.
// Starts WatchEnterKey.
void IgnoreHeldEnter(QWidget* window);

#endif  // CVGAME30_HELD_ENTER_H_
