// The saved downloads checked against fresh game data at start-up: a
// download whose game, packages or end version no longer fit the catalogue
// is dropped; the packages of a kept one take the index's values, their files
// are looked at, and the download comes back stopped.
//
// Runs on the start thread over records the caller owns (a copy of the game
// map, the downloads just read); touches no shared state. The start's looks
// at the folders, which may sit on a share that stops answering, are made
// by the look program (platform/look_program.h): no thread of the program
// waits in a user's folder for them.
#ifndef VUDOZ2IDEROVUVDELEGATE_P2SP_RECONCILE_H_
#define VUDOZ2IDEROVUVDELEGATE_P2SP_RECONCILE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vudoz2iderovuvdelegate/p2sp_folder_work.h"
#include "vudoz2iderovuvdelegate/p2sp_xml.h"
#include "vudoz2iderovuvdelegate/p2sp_xmldownload.h"

namespace p2sp {

// The download pipeline's file preparation of a restored package whose file
// and block map exist: it may set the package's bbm_ and progress_, and
// answers whether the file is complete.
typedef std::function<bool(task_downloading* package)> prepare_restored_package;

// A file in a restored package's folder as the start looks at it.
struct restored_file_look {
  bool exists = false;
  bool directory = false;
  uintx64 size = 0;
};

// What a restored package's folder holds, as the start looks at it: first
// whether the file the list names and the block map are there; when both
// are, the package is prepared (prepare_restored_package) and what that
// took is kept; then the folder, the file the list names and the final file
// are looked at (the preparation may have removed or made some).
struct restored_package_look {
  // Whether the preparation was made, its answer (the file complete), and
  // the package's file name, block map and verified bytes after it.
  bool prepared = false;
  bool complete = false;
  base::string16 filename;
  std::string bbm;
  uintx64 verified = 0;
  // 0 when the folder is one; ENOTDIR when something else is in its place;
  // else the errno of its look (ENOENT: missing; a share whose server
  // ended: ENOTCONN, ...).
  int folder_errno = 0;
  // The file the list names (|listed_name|, empty for none) and the final
  // file, after the preparation.
  base::string16 listed_name;
  restored_file_look listed;
  restored_file_look final_file;
  bool bitmap_there_after = false;
};

// Looks at |package|'s folder (|package| with the index's size and final
// file name), in this thread; nothing when it names no folder.
restored_package_look look_at_restored_package(const task_downloading& package,
                                               const prepare_restored_package& prepare);

// Reconciles |downloads| against |games| in did order: the kept downloads
// stay, stopped, with their size and verified bytes summed from their
// packages; the others are removed. A package found complete counts its
// whole size as verified. A kept download with a package prepared in a folder
// that is missing has that as its file error (p2sp_err_save_dir_lost); one
// with a package whose file and block map are both gone from a folder that
// is there has p2sp_err_file_gone (its start downloads the package over).
void reconcile_downloads(const game_map& games,
                         download_records* downloads,
                         const prepare_restored_package& prepare);

// reconcile_downloads with the reads of the downloads' folders on a thread
// of their own, over copies, for |wait| at most: a download not checked by
// then is reconciled without its folders and, kept, comes back as with its
// folder away (p2sp_err_save_dir_lost): stopped, its record and its files
// untouched, to be prepared again when it starts. The thread left in a folder
// that does not answer touches only its own copies; each folder whose look
// had not answered goes to |under_way| (may be null) with a wait for that
// look's end, which may still remove or make the package's files there.
void reconcile_downloads_within(const game_map& games,
                                download_records* downloads,
                                const prepare_restored_package& prepare,
                                std::chrono::milliseconds wait,
                                std::vector<folder_work_under_way>* under_way = nullptr);

// reconcile_downloads_within with the looks made by the look program, the
// packages prepared as the download pipeline prepares them
// (prepare_packet_files, no folder made), as many folders at once as need
// be: a download whose folders all answered within |wait| is reconciled
// with them, whatever another's folder does.
void reconcile_downloads_in_look_program_within(
    const game_map& games,
    download_records* downloads,
    std::chrono::milliseconds wait,
    std::vector<folder_work_under_way>* under_way = nullptr);

// The look program's mode that makes the looks at restored packages.
extern const char kLookRestoredMode[];
// In the look program: the looks at the packages that |arguments| (after the
// program's name) name, each written to the answer descriptor as it ends.
// Answers the exit code (2: arguments that ask for no looks).
int run_look_restored(const std::vector<std::string>& arguments);

class download_list_store;

// The download list file (download_list_path) as the root's store: read and
// reconciled with |prepare| at start, written whole at stop.
std::unique_ptr<download_list_store> make_file_download_list_store(
    prepare_restored_package prepare);
// The download list file whose restored downloads' folders the look program
// looks at (reconcile_downloads_in_look_program_within) at the start; its
// restore without a wait prepares them as the downloads do, in this thread.
std::unique_ptr<download_list_store> make_look_program_download_list_store();

}  // namespace p2sp

#endif  // VUDOZ2IDEROVUVDELEGATE_P2SP_RECONCILE_H_
