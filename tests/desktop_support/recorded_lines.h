// A LineRecorder that other objects write into: the fakes of the desktop
// program's tests note their calls here, and a factory hands one instance to
// every fake it makes, so that the lines outlive the fakes. Any thread.
#ifndef TESTS_DESKTOP_SUPPORT_RECORDED_LINES_H_
#define TESTS_DESKTOP_SUPPORT_RECORDED_LINES_H_

#include <string>

#include "tests/support/line_recorder.h"

namespace test {

class RecordedLines : public LineRecorder {
 public:
  using LineRecorder::Record;
};

}  // namespace test

#endif  // TESTS_DESKTOP_SUPPORT_RECORDED_LINES_H_
