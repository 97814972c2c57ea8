// The persisted download list ("config/m0.xml" beside the program, or where
// configuration 48 points): unfinished downloads with their packages, saved
// whole after every change of the plan and read back, stopped, at start.
//
// File format (UTF-8 with a byte-order mark, XML declaration 1.0 / utf-8):
//   <resume>
//     <download ever="a.b.c.d" gid="N" pre="0|1" stime="T" sver="a.b.c.d">
//       <downloading etime="T" filename="..." index="N" md5="..."
//                    save_path="..." stime="T"/>   (one per package)
//     </download>                                  (one per download)
//   </resume>
// Attributes are written in name order; T is a base::Time internal value in
// unsigned decimal. Downloads in did order, packages in index order.
//
// The functions keep no state but the process-wide counter that numbers
// restored downloads (0, 1, 2... in file order); the caller holds whatever
// lock guards the records. Saving replaces the file only once the new list
// is written and checked, so a crash or a full disk leaves the old list; a
// list that cannot be read is moved aside before anything replaces it.
#ifndef VUDOZ2IDEROVUVDELEGATE_P2SP_XMLDOWNLOAD_H_
#define VUDOZ2IDEROVUVDELEGATE_P2SP_XMLDOWNLOAD_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/string16.h"
#include "vudoz2iderovuvdelegate/p2sp_xml.h"

namespace p2sp {

// Downloads by did, as the root owns them and as the reader makes them.
typedef std::map<did, std::unique_ptr<download>> download_records;
// The downloads to write, by did (not owned).
typedef std::map<did, const download*> download_views;

// Writes |downloads| to |path|. Values are written so that the reader gets
// them back (see download_list_readable). False (logged, the old file kept)
// when it could not be written, or when the text would not pass the reader.
bool save_downloads(XmlParser& parser,
                    const base::string16& path,
                    const download_views& downloads);

// The bytes save_downloads would write for |downloads|.
std::string print_downloads(XmlParser& parser, const download_views& downloads);

// Reads the list |text| into |downloads| (records in status download_loaded,
// packages in packet_loaded; elements that lack what they need are passed
// over). False when the text does not parse.
bool parse_downloads(XmlParser& parser,
                     const std::string& text,
                     download_records* downloads);

// The list's path: the program's folder joined with configuration 48 (an
// absolute value stands on its own).
base::string16 download_list_path();

// Saves every download of |downloads| that is not completed, not being
// deleted and has packages to download_list_path().
bool save_download_list(XmlParser& parser, const download_records& downloads);

// The one rule of the list's text, which the writer checks before it writes
// and the reader applies: whether parse_downloads reads |text|.
bool download_list_readable(XmlParser& parser, const std::string& text);

// What read_download_list found.
enum class download_list_state {
  absent,      // no file or an empty one: nothing to restore
  read,        // read (elements that lack what they need passed over, logged)
  kept_aside,  // unreadable, or holding downloads set aside: moved beside
               // under a new name, which is logged
  stuck,       // as kept_aside, but it could not be moved: must not be
               // overwritten
};

// Reads download_list_path() into |downloads|. A file that exists but cannot
// be read or parsed restores nothing and is never lost: it is renamed to its
// name plus ".unreadable-N" (the first N from 1 not taken), and the read is
// logged with that name. A download with a package whose file name is not
// one plain name (base/plain_file_name.h) or whose folder is not absolute
// and normalised (no empty, "." or ".." component) is set aside the same
// way: logged, not restored, and the list kept under the new name; the other
// downloads are restored.
download_list_state read_download_list(XmlParser& parser, download_records* downloads);

// The folders the packages of the list at download_list_path() keep their
// files in (each package's save_path, as stored, once), for a look before
// the root restores the list; empty when there is no list, or none that
// parses. Reads only: numbers no download and moves no list aside.
std::vector<base::string16> saved_download_folders();

// Renames the list at |path| to the first free "<path>.unreadable-N";
// the new path, or empty when it could not be moved.
base::string16 keep_unreadable_download_list(const base::string16& path);

}  // namespace p2sp

#endif  // VUDOZ2IDEROVUVDELEGATE_P2SP_XMLDOWNLOAD_H_
