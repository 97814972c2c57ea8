#include "cvgame30/archive/destination_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

const mode_t kFolderMode = 0755;
const int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens the folder |name| in |parent|, creating it when missing; -1 on
// failure (a link or a file of that name included).
int OpenOrCreateFolderAt(int parent, const std::string& name) {
  int folder = openat(parent, name.c_str(), kFolderFlags);
  if (folder < 0 && errno == ENOENT) {
    if (mkdirat(parent, name.c_str(), kFolderMode) != 0 && errno != EEXIST)
      return -1;
    folder = openat(parent, name.c_str(), kFolderFlags);
  }
  return folder;
}

}  // namespace

bool DestinationFolder::Open(const std::string& path) {
  if (path.empty() || (mkdir(path.c_str(), kFolderMode) != 0 && errno != EEXIST))
    return false;
  root_.Set(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  cached_components_.clear();
  cached_folder_.Close();
  return root_.IsValid();
}

int DestinationFolder::OpenFolder(const std::vector<std::string>& components,
                                  size_t count) {
  if (cached_folder_.IsValid() && cached_components_.size() == count &&
      std::equal(cached_components_.begin(), cached_components_.end(),
                 components.begin())) {
    return cached_folder_.Get();
  }
  cached_folder_.Close();
  cached_components_.clear();
  if (count == 0)
    return root_.Get();
  base::win::ScopedHandle folder;
  int parent = root_.Get();
  for (size_t i = 0; i < count; ++i) {
    folder.Set(OpenOrCreateFolderAt(parent, components[i]));
    if (!folder.IsValid())
      return -1;
    parent = folder.Get();
  }
  cached_components_.assign(components.begin(), components.begin() + count);
  cached_folder_.Set(folder.Take());
  return cached_folder_.Get();
}

bool DestinationFolder::CreateFolders(const std::vector<std::string>& components) {
  return root_.IsValid() && OpenFolder(components, components.size()) >= 0;
}

bool DestinationFolder::CreateFile(const std::vector<std::string>& components,
                                   mode_t mode,
                                   base::win::ScopedHandle* file) {
  file->Close();
  if (!root_.IsValid() || components.empty())
    return false;
  const int folder = OpenFolder(components, components.size() - 1);
  if (folder < 0)
    return false;
  const char* name = components.back().c_str();
  if (unlinkat(folder, name, 0) != 0 && errno != ENOENT)
    return false;
  file->Set(
      openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  return file->IsValid();
}

void DestinationFolder::RemoveFile(const std::vector<std::string>& components) {
  if (!root_.IsValid() || components.empty())
    return;
  const int folder = OpenFolder(components, components.size() - 1);
  if (folder >= 0)
    unlinkat(folder, components.back().c_str(), 0);
}
