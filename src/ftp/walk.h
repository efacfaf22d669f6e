// What the retrieval of one FTP URL and the walk of its tree share: the
// walk's record, and the calls each side makes of the other.
#pragma once

#include "ftp/listing.h"
#include "ftp/session.h"
#include "retr/context.h"
#include "status/status.h"
#include "url/url.h"

namespace voln {

enum match_action {
  FETCH_MATCHING = 0,  // the entries whose names match the URL's file as a pattern
  FETCH_ALL = 1,       // every entry
  FETCH_ONE = 2,       // the entries matching the URL's file, which names one file
};

class ftp_tree_walk;

// What one top-level FTP retrieval works with; each worker of a tree walked
// over several connections has one of its own.
struct ftp_walk {
  transfer_context& ctx;
  ftp_session con;
  bool recursive;      // the recursive setting, unless a redirection led here
  int list_depth = 0;  // of the listing whose items run: 1 for the URL's directory
  // The walk the entries of a listing go to once the top is listed.
  ftp_tree_walk* tree = nullptr;
  // The server refused this worker's login while others hold one: the entry
  // goes back to them, and this worker stops.
  bool gave_back = false;
  bool counted_login = false;  // the tree counts this worker's login
  // The first file or listing of the walk that could not be had: the walk
  // ends with it although it went on with the rest.
  status_code failed = RETRIEVAL_OK;
  // The server refused the URL's first login while another retrieval of
  // the run worked there: the URL goes back to the list, untried.
  bool turned_away = false;
};

// Keeps the first failure of a file or listing the walk gave up on.
inline void note_failure(ftp_walk& walk, status_code result) {
  if (result != RETRIEVAL_OK && walk.failed == RETRIEVAL_OK && !walk.gave_back) walk.failed = result;
}

inline bool quota_exceeded(const ftp_walk& walk) {
  return walk.ctx.opt.quota != 0 && walk.ctx.run.downloaded > walk.ctx.opt.quota;
}

inline status_code quota_status(const ftp_walk& walk) {
  return quota_exceeded(walk) ? QUOTA_EXCEEDED : RETRIEVAL_OK;
}

// One file (or, with DO_LIST, the listing) of the walk, with its checks and
// retry loop; `entry` is its line of the listing, null without one.
status_code ftp_retrieve_file(ftp_walk& walk, parsed_url& u, const remote_file* entry);

// Lists the URL's directory, keeps the entries the settings and the URL's
// pattern accept, and has them fetched.
status_code ftp_retrieve_matching(ftp_walk& walk, parsed_url& u, match_action action);

// The tree's part: fetches the accepted entries of the listing of `u`, and
// walks its subdirectories when the walk goes below.
void ftp_walk_entries(ftp_walk& walk, const parsed_url& u, const remote_listing& list);

// Whether, in a tree walked over several connections, a worker other than
// `walk`'s holds a login now (false for a walk of one connection).
bool others_logged_in(const ftp_walk& walk);

}  // namespace voln
