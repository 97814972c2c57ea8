#!/usr/bin/python3
"""One libtorrent session for bench/peer_download.sh and bench/swarm_download.sh
(Debian python3-libtorrent).

  libtorrent_peer.py torrent FILE TORRENT TRACKER_URL
      writes a BitTorrent v1 metainfo file of FILE in 256 KiB pieces that
      announces to TRACKER_URL (libtorrent and aria2c both read it); prints
      the info hash in hex.
  libtorrent_peer.py seed TORRENT FOLDER PORT_FILE [swarm]
      seeds the complete file in FOLDER on 127.0.0.1: checks every piece
      first, as a user's session has checked a finished download (not in
      seed mode, which would hash each piece the first time it is served),
      writes its port to PORT_FILE once it seeds the checked file and serves
      until SIGINT or SIGTERM; "swarm" takes several peers from 127.0.0.1 at
      once.
  libtorrent_peer.py download TORRENT FOLDER PORT
      downloads into FOLDER from the seed at 127.0.0.1:PORT, connected
      directly; prints the seconds from the session's start to the
      completion and exits.
  libtorrent_peer.py swarm TORRENT FOLDER PORT PEERS_DIR NAME
      downloads like "download" as one of several downloaders started at
      once: writes its own port to PEERS_DIR/NAME.port and connects to the
      seed and to every other downloader whose port file appears there, as
      a tracker would list them to each other.

The sessions run as a user would set them on a LAN: TCP only (uTP off), no
DHT, local peer discovery, UPnP or NAT-PMP, no trackers (the peer is given),
everything else at libtorrent's defaults.
"""

import os
import signal
import sys
import time

import libtorrent as lt

PIECE_SIZE = 256 * 1024


def make_torrent(path, torrent, tracker):
    files = lt.file_storage()
    lt.add_files(files, path)
    creator = lt.create_torrent(files, PIECE_SIZE, flags=lt.create_torrent.v1_only)
    creator.add_tracker(tracker)
    lt.set_piece_hashes(creator, os.path.dirname(os.path.abspath(path)))
    with open(torrent, "wb") as out:
        out.write(lt.bencode(creator.generate()))
    print(lt.torrent_info(torrent).info_hash())


def start_session(swarm=False):
    return lt.session({
        # Every peer of a swarm on 127.0.0.1 shares the address.
        "allow_multiple_connections_per_ip": swarm,
        "listen_interfaces": "127.0.0.1:0",
        "enable_outgoing_utp": False,
        "enable_incoming_utp": False,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "alert_mask": lt.alert.category_t.status_notification
                      | lt.alert.category_t.error_notification,
    })


def add(session, torrent, folder, flags):
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(torrent)
    params.save_path = folder
    params.trackers = []
    params.flags = (params.flags | flags | lt.torrent_flags.override_trackers
                    | lt.torrent_flags.disable_dht | lt.torrent_flags.disable_lsd
                    | lt.torrent_flags.disable_pex) & ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
    return session.add_torrent(params)


def wait_for(session, alert_type, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        session.wait_for_alert(100)
        for alert in session.pop_alerts():
            if isinstance(alert, alert_type):
                return alert
            if isinstance(alert, (lt.listen_failed_alert, lt.torrent_error_alert,
                                  lt.file_error_alert)):
                sys.exit("libtorrent: " + alert.message())
    sys.exit("libtorrent: time-out waiting for " + alert_type.__name__)


def seed(torrent, folder, port_file, swarm=False):
    stop = []
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, lambda *_: stop.append(True))
    session = start_session(swarm)
    wait_for(session, lt.listen_succeeded_alert, 30)
    handle = add(session, torrent, folder, 0)
    wait_for(session, lt.torrent_checked_alert, 1200)
    if not handle.status().is_seeding:
        sys.exit("libtorrent: the file in %s is not complete" % folder)
    write_port(session, port_file)
    while not stop:
        session.wait_for_alert(200)
        session.pop_alerts()


def download(torrent, folder, port):
    start = time.monotonic()
    session = start_session()
    handle = add(session, torrent, folder, 0)
    handle.connect_peer(("127.0.0.1", int(port)))
    wait_for(session, lt.torrent_finished_alert, 1200)
    print("complete in %.3f s" % (time.monotonic() - start))
    sys.stdout.flush()


def write_port(session, port_file):
    temporary = port_file + ".tmp"
    with open(temporary, "w") as out:
        out.write("%d\n" % session.listen_port())
    os.rename(temporary, port_file)


def swarm_download(torrent, folder, port, peers_dir, name):
    start = time.monotonic()
    session = start_session(swarm=True)
    wait_for(session, lt.listen_succeeded_alert, 30)
    handle = add(session, torrent, folder, 0)
    handle.connect_peer(("127.0.0.1", int(port)))
    write_port(session, os.path.join(peers_dir, name + ".port"))
    own = name + ".port"
    known = set()
    deadline = start + 1200
    while time.monotonic() < deadline:
        for entry in os.listdir(peers_dir):
            if entry.endswith(".port") and entry != own and entry not in known:
                with open(os.path.join(peers_dir, entry)) as text:
                    handle.connect_peer(("127.0.0.1", int(text.read())))
                known.add(entry)
        session.wait_for_alert(100)
        for alert in session.pop_alerts():
            if isinstance(alert, lt.torrent_finished_alert):
                print("complete in %.3f s" % (time.monotonic() - start))
                sys.stdout.flush()
                return
            if isinstance(alert, (lt.torrent_error_alert, lt.file_error_alert)):
                sys.exit("libtorrent: " + alert.message())
    sys.exit("libtorrent: time-out waiting for torrent_finished_alert")


def main(argv):
    if len(argv) == 5 and argv[1] == "torrent":
        make_torrent(argv[2], argv[3], argv[4])
    elif len(argv) == 5 and argv[1] == "seed":
        seed(argv[2], argv[3], argv[4])
    elif len(argv) == 6 and argv[1] == "seed" and argv[5] == "swarm":
        seed(argv[2], argv[3], argv[4], swarm=True)
    elif len(argv) == 5 and argv[1] == "download":
        download(argv[2], argv[3], argv[4])
    elif len(argv) == 7 and argv[1] == "swarm":
        swarm_download(argv[2], argv[3], argv[4], argv[5], argv[6])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
