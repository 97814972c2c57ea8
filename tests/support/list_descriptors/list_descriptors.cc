// A program that tests start to see what it inherited: it writes its process
// id and every open descriptor with what it refers to (the targets of
// /proc/self/fd) to the file named by its first argument, one "<fd> <target>"
// line each after a "pid <pid>" line, then runs until the file named by its
// second argument exists (at most a minute). Started by a component that
// chooses the arguments itself, it takes the listing file from the
// environment variable LIST_DESCRIPTORS_TO instead, and ends at once.
//
//   list_descriptors <listing file> <release file>
//   LIST_DESCRIPTORS_TO=<listing file> list_descriptors [anything]

#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  const char* named = getenv("LIST_DESCRIPTORS_TO");
  if (!named && argc != 3)
    return 2;
  const std::string listing_path = named ? named : argv[1];
  std::string listing = "pid " + std::to_string(getpid()) + "\n";
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr)
    return 3;
  const int own = dirfd(folder);
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.' || atoi(entry->d_name) == own)
      continue;
    char target[PATH_MAX] = {0};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(link.c_str(), target, sizeof(target) - 1) < 0)
      strcpy(target, "?");
    listing += std::string(entry->d_name) + " " + target + "\n";
  }
  closedir(folder);

  // Written whole under another name first: the reader sees all or nothing.
  const std::string partial = listing_path + ".partial";
  FILE* file = fopen(partial.c_str(), "we");
  if (file == nullptr)
    return 4;
  const bool written = fwrite(listing.data(), 1, listing.size(), file) == listing.size();
  if (fclose(file) != 0 || !written || rename(partial.c_str(), listing_path.c_str()) != 0)
    return 5;
  if (named)
    return 0;

  for (int waited_ms = 0; waited_ms < 60000; waited_ms += 10) {
    if (access(argv[2], F_OK) == 0)
      return 0;
    const timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return 0;
}
