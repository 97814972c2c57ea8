// The saved downloads checked against fresh game data at start-up: a
// download whose game, packages or end version no longer fit the catalogue
// is dropped; the packages of a kept one take the index's values, their files
// are looked at, and the download comes back stopped.
//
// Runs on the start thread over records the caller owns (a copy of the game
// map, the downloads just read); touches no shared state.
#ifndef VUDOZ2IDEROVUVDELEGATE_P2SP_RECONCILE_H_
#define VUDOZ2IDEROVUVDELEGATE_P2SP_RECONCILE_H_

#include <chrono>
#include <functional>
#include <memory>

#include "vudoz2iderovuvdelegate/p2sp_xml.h"
#include "vudoz2iderovuvdelegate/p2sp_xmldownload.h"

namespace p2sp {

// The download pipeline's file preparation of a restored package whose file
// and block map exist: it may set the package's bbm_ and progress_, and
// answers whether the file is complete.
typedef std::function<bool(task_downloading* package)> prepare_restored_package;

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
// that does not answer touches only its own copies.
void reconcile_downloads_within(const game_map& games,
                                download_records* downloads,
                                const prepare_restored_package& prepare,
                                std::chrono::milliseconds wait);

class download_list_store;

// The download list file (download_list_path) as the root's store: read and
// reconciled with |prepare| at start, written whole at stop.
std::unique_ptr<download_list_store> make_file_download_list_store(
    prepare_restored_package prepare);

}  // namespace p2sp

#endif  // VUDOZ2IDEROVUVDELEGATE_P2SP_RECONCILE_H_
