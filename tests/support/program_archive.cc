#include "tests/support/program_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <time.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace test {

namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

bool ReadWhole(const std::string& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return in.good() || in.eof();
}

}  // namespace

bool WriteTarArchive(const std::string& path,
                     const std::vector<ArchiveEntry>& entries,
                     std::string* error) {
  std::unique_ptr<archive, ArchiveDeleter> writer(archive_write_new());
  if (!writer || archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK ||
      archive_write_open_filename(writer.get(), path.c_str()) != ARCHIVE_OK) {
    *error = "cannot write " + path + ": " +
             (writer ? archive_error_string(writer.get()) : "no memory");
    return false;
  }
  const time_t now = time(nullptr);
  for (const ArchiveEntry& e : entries) {
    std::string bytes;
    if (!ReadWhole(e.source, &bytes)) {
      *error = "cannot read " + e.source;
      return false;
    }
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(e.mode));
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
    archive_entry_set_mtime(entry.get(), now, 0);
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK ||
        archive_write_data(writer.get(), bytes.data(), bytes.size()) !=
            static_cast<la_ssize_t>(bytes.size())) {
      *error = "cannot write " + e.name + " into " + path + ": " +
               archive_error_string(writer.get());
      return false;
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    *error = "cannot finish " + path + ": " + archive_error_string(writer.get());
    return false;
  }
  return true;
}

}  // namespace test
