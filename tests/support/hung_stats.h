// test::HungStats: while one lives, stat() of one path does not return until
// it ends, as on a network folder whose server does not answer; other paths
// are looked at as usual. The test program's stat() (hung_stats.cc, linked
// in with this class) stands in for the C library's, so every stat() call of
// the program's own code comes there; calls the C library makes inside
// itself, and other system calls of the path, are not held. One at a time.
#ifndef TESTS_SUPPORT_HUNG_STATS_H_
#define TESTS_SUPPORT_HUNG_STATS_H_

#include <string>

namespace test {

class HungStats {
 public:
  explicit HungStats(std::string path);
  // Lets every held call go.
  ~HungStats();
  HungStats(const HungStats&) = delete;
  HungStats& operator=(const HungStats&) = delete;

  // stat() calls of the path so far.
  int calls() const;
  // Lets the held calls go and holds none from now on.
  void Release();
};

}  // namespace test

#endif  // TESTS_SUPPORT_HUNG_STATS_H_
