// The archive fuzz targets' common part: the input is written as an archive
// with one extension (so read as that one format) and extracted into a fresh
// folder. Besides the sanitizers' checks: nothing may appear beside that
// folder, and no link inside it. Files are limited to kMaxFileBytes (a larger
// write fails, as on a full disk), so that a small input cannot fill the disk.
// The folder is made below $TMPDIR: on a memory file system (TMPDIR=/dev/shm)
// the targets run about five times as fast.
// Single-threaded, like the fuzz programs.
#ifndef FUZZ_ARCHIVE_FUZZER_H_
#define FUZZ_ARCHIVE_FUZZER_H_

#include <dirent.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/utf_string_conversions.h"
#include "cvgame30/archive/archive_extractor.h"

namespace archive_fuzz {

const rlim_t kMaxFileBytes = 64 << 20;

inline void Check(bool condition) {
  if (!condition)
    __builtin_trap();
}

// The names in |folder|, "." and ".." left out.
inline std::string Names(const std::string& folder) {
  std::string names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..")
        names += name + "\n";
    }
    closedir(dir);
  }
  return names;
}

// Removes |path| with everything below it; a link inside fails the check.
inline void RemoveCheckingForLinks(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return;
  Check(!S_ISLNK(st.st_mode));
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    if (DIR* dir = opendir(path.c_str())) {
      while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
          RemoveCheckingForLinks(path + "/" + name);
      }
      closedir(dir);
    }
    Check(rmdir(path.c_str()) == 0);
  } else {
    Check(unlink(path.c_str()) == 0);
  }
}

class Workspace {
 public:
  // The folder goes when the fuzz program ends normally.
  static void RemoveAtExit() {
    Workspace* workspace = Instance();
    RemoveCheckingForLinks(workspace->root_);
  }

  static Workspace* Instance() {
    static Workspace* workspace = new Workspace();
    return workspace;
  }

  Workspace() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/archive_fuzz.XXXXXX";
    Check(mkdtemp(&pattern[0]) != nullptr);
    root_ = pattern;
    Check(mkdir((root_ + "/out").c_str(), 0700) == 0);
    const struct rlimit limit = {kMaxFileBytes, kMaxFileBytes};
    Check(setrlimit(RLIMIT_FSIZE, &limit) == 0);
    signal(SIGXFSZ, SIG_IGN);
    atexit(RemoveAtExit);
  }

  void Run(const uint8_t* data, size_t size, const char* archive_name) {
    const std::string archive = root_ + "/" + archive_name;
    FILE* file = fopen(archive.c_str(), "wb");
    Check(file != nullptr);
    Check(fwrite(data, 1, size, file) == size || size == 0);
    Check(fclose(file) == 0);
    const std::string destination = root_ + "/out/dest";
    CArchiveExtractor extractor;
    extractor.Extract(base::UTF8ToUTF16(archive).c_str(),
                      base::UTF8ToUTF16(destination).c_str(), nullptr);
    const std::string beside = Names(root_ + "/out");
    Check(beside.empty() || beside == "dest\n");
    Check(Names(root_) == std::string(archive_name) + "\nout\n" ||
          Names(root_) == "out\n" + std::string(archive_name) + "\n");
    RemoveCheckingForLinks(destination);
  }

 private:
  std::string root_;
};

inline int Extract(const uint8_t* data, size_t size, const char* archive_name) {
  Workspace::Instance()->Run(data, size, archive_name);
  return 0;
}

}  // namespace archive_fuzz

#endif  // FUZZ_ARCHIVE_FUZZER_H_
