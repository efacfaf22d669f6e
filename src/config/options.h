// The user's choices for one run, as the command table sets them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/address_family.h"

namespace voln {

// Whether local names keep the URL's directories. Until the user says, they
// are dropped and recursion keeps them; "off" said once holds against it.
enum class dir_hierarchy { unset, off, on };

// Flags hold 0 or 1, numbers are 32-bit; byte counts are 64-bit so that
// files over 4 GiB are counted right. An absent string is std::nullopt, an
// empty list is an empty vector. Startup fills one record from the startup
// files and the command line and hands it down read-only.
struct options {
  // What the verbose (-1: not asked) and quiet commands asked for; startup
  // settles the run's one verbosity from them (settled_verbosity).
  int verbose = -1;
  int quiet = 0;
  int numtries = 20;
  int background = 0;
  int killlonger = 0;
  int ignorelength = 0;
  int keepalive = 0;  // HTTP connections and FTP logins kept for the next request
  int httpversion = 10;  // the HTTP version requests speak: 10, 11 or 20
  int compression = 0;   // ask for compressed bodies and store them decoded
  int cookies = 0;       // keep a jar of cookies for the run
  // The cookie file read at the start and written at the end; a jar is
  // kept whenever one is named.
  std::optional<std::string> cookiejar;
  // A decoded body may grow to this many times its encoded bytes, plus
  // 100 MiB: more is taken for a decompression bomb.
  int decompressionlimit = 100;
  std::int64_t limitrate = 0;  // bytes a second for all bodies of the run together; 0 no limit
  int assets = 0;  // also fetch (and with -k convert) what pages need to display
  // Transfers at once, and at once against one server (0: as many as
  // connections).
  int connections = 1;
  int serverconnections = 0;
  int recursive = 0;
  int spanhosts = 0;
  int relativeonly = 0;
  int noparent = 0;
  int simplehostcheck = 0;
  int reclevel = 5;
  dir_hierarchy dirstruct = dir_hierarchy::unset;
  int cutdirs = 0;
  int dirmode = 0755;
  int addhostdir = 1;
  int noclobber = 0;
  std::optional<std::string> dirprefix = ".";
  std::optional<std::string> logfile;
  std::optional<std::string> input;
  int forcehtml = 0;
  int spider = 0;
  std::vector<std::string> accept;
  std::vector<std::string> reject;
  std::vector<std::string> excludedirectories;
  std::vector<std::string> includedirectories;
  std::vector<std::string> domains;
  std::vector<std::string> excludedomains;
  int followftp = 0;
  int retrsymlinks = 0;
  std::optional<std::string> outputdocument;
  int alwaysrest = 0;
  std::optional<std::string> login = "anonymous";
  std::optional<std::string> passwd;
  int netrc = 1;
  int glob = 1;
  int passiveftp = 0;
  std::optional<std::string> httpuser;
  std::optional<std::string> httppasswd;
  std::optional<std::string> header;  // extra request lines, each ending in CR LF
  int useproxy = 1;
  int cache = 1;
  std::optional<std::string> httpproxy;
  std::optional<std::string> httpsproxy;
  std::optional<std::string> ftpproxy;
  std::vector<std::string> noproxy;
  std::optional<std::string> basehref;
  std::optional<std::string> proxyuser;
  std::optional<std::string> proxypasswd;
  int timeout = 900;
  address_family addressfamily = address_family::any;  // the addresses connections may use
  int wait = 0;
  int robots = 1;
  std::int64_t quota = 0;
  int serverresponse = 0;
  int saveheaders = 0;
  int debug = 0;
  int timestamping = 0;
  int backups = 0;
  std::optional<std::string> useragent;
  int convertlinks = 0;
  int removelisting = 1;
  int htmlify = 1;
  std::int64_t dotbytes = 1024;
  int dotsinline = 50;
  int dotspacing = 10;
  int progress = 0;  // 0 the dot display, 1 a bar redrawn in place on a terminal
  int deleteafter = 0;
  // Trust for https: a CA bundle, a CA directory (hashed names), or neither
  // for the system's store; verification off takes any certificate.
  std::optional<std::string> cafile;
  std::optional<std::string> cadirectory;
  int tlsverify = 1;
};

}  // namespace voln
