/*
 * Keeps the command-line syntax as constant tables and builds the texts that describe it. A spec
 * row ties a long name to a code; long_option_table turns the rows into what getopt_long reads,
 * and spec_for_code leads from the code getopt_long returns back to the row, with its action and
 * command. The letters of -n have a small table of their own, read through no_letter_command. The
 * help screen comes from a separate, hand-kept list, so a new option has to be entered in both
 * places. The text builders return strings and print nothing; they share program_name, which
 * should hold its final value before they are called.
 */
#include "startup/options.h"

#include <array>

namespace voln {

// Read afresh by usage_text and try_help_text at each call, so a later assignment shows up in
// them. The initial value serves until then.
std::string program_name = "voln";

// Cuts after the last slash: for "/usr/bin/voln" the slash is at 8 and the rest, from 9, is
// "voln". A word without a slash is returned whole, and one that ends in a slash gives an empty
// string.
std::string base_program_name(const char* argv0) {
  // Has to come first: building a string_view from a null pointer is undefined. argv[0] may be
  // null or empty when the caller of exec chose so.
  if (argv0 == nullptr || *argv0 == '\0') return "voln";
  std::string_view word = argv0;
  std::size_t slash = word.rfind('/');
  return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

namespace {

// Codes for long options without a short letter.
enum : int {
  // Starts above the range of a character, so that a private code cannot be mistaken for a short
  // letter in spec_for_code. The others count up from here, OPT_FOLLOW_FTP being 257 and
  // OPT_COOKIE_JAR 292. They are used by name only, so a new one may go anywhere after this.
  OPT_DONT_REMOVE_LISTING = 256,
  OPT_FOLLOW_FTP,
  OPT_IGNORE_LENGTH,
  OPT_KEEP_ALIVE,
  OPT_NO_CLOBBER,
  OPT_NO_DIRECTORIES,
  OPT_NO_HOST_DIRECTORIES,
  OPT_NO_HOST_LOOKUP,
  OPT_NO_PARENT,
  OPT_NON_VERBOSE,
  OPT_PASSIVE_FTP,
  OPT_RETR_SYMLINKS,
  OPT_SPIDER,
  OPT_BACKUPS,
  OPT_CUT_DIRS,
  OPT_DELETE_AFTER,
  OPT_DOT_STYLE,
  OPT_EXCLUDE_DOMAINS,
  OPT_HEADER,
  OPT_HTMLIFY,
  OPT_HTTP_PASSWD,
  OPT_HTTP_USER,
  OPT_PROXY_PASSWD,
  OPT_PROXY_USER,
  OPT_CA_DIRECTORY,
  OPT_CA_FILE,
  OPT_TLS_VERIFY,
  OPT_PROGRESS,
  OPT_CONNECTIONS,
  OPT_SERVER_CONNECTIONS,
  OPT_HTTP_VERSION,
  OPT_COMPRESSED,
  OPT_DECOMPRESSION_LIMIT,
  OPT_LIMIT_RATE,
  OPT_ASSETS,
  OPT_COOKIES,
  OPT_COOKIE_JAR,
};

// Short names for the getopt constants keep the rows below on one line each.
constexpr int none = no_argument;
constexpr int arg = required_argument;

// A row without an argument that applies a command carries a fixed value; a row with an argument
// leaves the value null so that the user's text is passed. The has_arg column governs the long
// form only: for a short letter the colon in short_options decides, and the two must agree. Two
// pairs share a code, force-directories with force-hier and proxy with use-proxy, and each pair
// has the same command and value. The array size must match the rows: too small does not compile,
// too large adds rows with a null name and code 0.
const std::array<option_spec, 81> specs{{
    {"background", none, 'b', APPLY, "background", "on"},
    {"continue", none, 'c', APPLY, "alwaysrest", "on"},
    {"convert-links", none, 'k', APPLY, "convertlinks", "on"},
    {"debug", none, 'd', APPLY, "debug", "on"},
    {"dont-remove-listing", none, OPT_DONT_REMOVE_LISTING, APPLY, "removelisting", "off"},
    {"email-address", none, 'E', PRINT_EMAIL, nullptr, nullptr},
    {"follow-ftp", none, OPT_FOLLOW_FTP, APPLY, "followftp", "on"},
    {"force-directories", none, 'x', APPLY, "dirstruct", "on"},
    {"force-hier", none, 'x', APPLY, "dirstruct", "on"},
    {"force-html", none, 'F', APPLY, "forcehtml", "on"},
    {"help", none, 'h', PRINT_HELP, nullptr, nullptr},
    {"ignore-length", none, OPT_IGNORE_LENGTH, APPLY, "ignorelength", "on"},
    {"inet4-only", none, '4', APPLY, "addressfamily", "ipv4"},
    {"inet6-only", none, '6', APPLY, "addressfamily", "ipv6"},
    {"keep-alive", none, OPT_KEEP_ALIVE, APPLY, "keepalive", "on"},
    {"compressed", none, OPT_COMPRESSED, APPLY, "compression", "on"},
    {"assets", none, OPT_ASSETS, APPLY, "assets", "on"},
    {"mirror", none, 'm', APPLY, "mirror", "on"},
    {"no-clobber", none, OPT_NO_CLOBBER, APPLY, "noclobber", "on"},
    {"no-directories", none, OPT_NO_DIRECTORIES, APPLY, "dirstruct", "off"},
    {"no-host-directories", none, OPT_NO_HOST_DIRECTORIES, APPLY, "addhostdir", "off"},
    {"no-host-lookup", none, OPT_NO_HOST_LOOKUP, APPLY, "simplehostcheck", "on"},
    {"no-parent", none, OPT_NO_PARENT, APPLY, "noparent", "on"},
    {"non-verbose", none, OPT_NON_VERBOSE, APPLY, "verbose", "off"},
    {"passive-ftp", none, OPT_PASSIVE_FTP, APPLY, "passiveftp", "on"},
    {"quiet", none, 'q', APPLY, "quiet", "on"},
    {"recursive", none, 'r', APPLY, "recursive", "on"},
    {"relative", none, 'L', APPLY, "relativeonly", "on"},
    {"retr-symlinks", none, OPT_RETR_SYMLINKS, APPLY, "retrsymlinks", "on"},
    {"save-headers", none, 's', APPLY, "saveheaders", "on"},
    {"server-response", none, 'S', APPLY, "serverresponse", "on"},
    {"span-hosts", none, 'H', APPLY, "spanhosts", "on"},
    {"spider", none, OPT_SPIDER, APPLY, "spider", "on"},
    {"timestamping", none, 'N', APPLY, "timestamping", "on"},
    {"verbose", none, 'v', APPLY, "verbose", "on"},
    {"version", none, 'V', PRINT_VERSION, nullptr, nullptr},
    {"accept", arg, 'A', APPLY, "accept", nullptr},
    {"append-output", arg, 'a', APPEND_LOG, "logfile", nullptr},
    {"backups", arg, OPT_BACKUPS, APPLY, "backups", nullptr},
    {"base", arg, 'B', APPLY, "basehref", nullptr},
    // 'C' is deliberately missing from the short options: only --cache works.
    {"cache", arg, 'C', APPLY, "cache", nullptr},
    {"ca-directory", arg, OPT_CA_DIRECTORY, APPLY, "cadirectory", nullptr},
    {"ca-file", arg, OPT_CA_FILE, APPLY, "cafile", nullptr},
    {"connections", arg, OPT_CONNECTIONS, APPLY, "connections", nullptr},
    {"cookies", arg, OPT_COOKIES, APPLY, "cookies", nullptr},
    {"cookie-jar", arg, OPT_COOKIE_JAR, APPLY, "cookiejar", nullptr},
    {"cut-dirs", arg, OPT_CUT_DIRS, APPLY, "cutdirs", nullptr},
    {"delete-after", none, OPT_DELETE_AFTER, APPLY, "deleteafter", "on"},
    {"directory-prefix", arg, 'P', APPLY, "dirprefix", nullptr},
    {"domains", arg, 'D', APPLY, "domains", nullptr},
    {"dot-style", arg, OPT_DOT_STYLE, APPLY, "dotstyle", nullptr},
    {"execute", arg, 'e', EXECUTE, nullptr, nullptr},
    {"exclude-directories", arg, 'X', APPLY, "excludedirectories", nullptr},
    {"exclude-domains", arg, OPT_EXCLUDE_DOMAINS, APPLY, "excludedomains", nullptr},
    {"glob", arg, 'g', APPLY, "glob", nullptr},
    {"header", arg, OPT_HEADER, APPLY, "header", nullptr},
    {"htmlify", arg, OPT_HTMLIFY, APPLY, "htmlify", nullptr},
    {"http-passwd", arg, OPT_HTTP_PASSWD, APPLY, "httppasswd", nullptr},
    {"http-user", arg, OPT_HTTP_USER, APPLY, "httpuser", nullptr},
    {"include-directories", arg, 'I', APPLY, "includedirectories", nullptr},
    {"input-file", arg, 'i', APPLY, "input", nullptr},
    {"level", arg, 'l', APPLY, "reclevel", nullptr},
    {"no", arg, 'n', NO_LETTERS, nullptr, nullptr},
    {"output-document", arg, 'O', APPLY, "outputdocument", nullptr},
    {"output-file", arg, 'o', APPLY, "logfile", nullptr},
    {"progress", arg, OPT_PROGRESS, APPLY, "progress", nullptr},
    {"http-version", arg, OPT_HTTP_VERSION, APPLY, "httpversion", nullptr},
    {"decompression-limit", arg, OPT_DECOMPRESSION_LIMIT, APPLY, "decompressionlimit", nullptr},
    {"limit-rate", arg, OPT_LIMIT_RATE, APPLY, "limitrate", nullptr},
    {"proxy", arg, 'Y', APPLY, "useproxy", nullptr},
    {"proxy-passwd", arg, OPT_PROXY_PASSWD, APPLY, "proxypasswd", nullptr},
    {"proxy-user", arg, OPT_PROXY_USER, APPLY, "proxyuser", nullptr},
    {"quota", arg, 'Q', APPLY, "quota", nullptr},
    {"reject", arg, 'R', APPLY, "reject", nullptr},
    {"server-connections", arg, OPT_SERVER_CONNECTIONS, APPLY, "serverconnections", nullptr},
    {"timeout", arg, 'T', APPLY, "timeout", nullptr},
    {"tls-verify", arg, OPT_TLS_VERIFY, APPLY, "tlsverify", nullptr},
    {"tries", arg, 't', APPLY, "numtries", nullptr},
    {"user-agent", arg, 'U', APPLY, "useragent", nullptr},
    {"use-proxy", arg, 'Y', APPLY, "useproxy", nullptr},
    {"wait", arg, 'w', APPLY, "wait", nullptr},
}};

// One switch of the -n group: the letter after the n and the startup-file command it stands for.
struct no_letter {
  char letter;
  const char* command;
  const char* value;
};

// Each row repeats the command and value of a long option, 'v' those of --non-verbose and 'H'
// those of --no-host-directories, so change both together. The value is "on" where the command
// itself is worded as a refusal, as in noclobber, and "off" where it names the feature, as in
// dirstruct. Case matters: 'h' and 'H' are different switches.
constexpr std::array<no_letter, 7> no_letters{{
    {'v', "verbose", "off"},
    {'h', "simplehostcheck", "on"},
    {'H', "addhostdir", "off"},
    {'d', "dirstruct", "off"},
    {'c', "noclobber", "on"},
    {'r', "removelisting", "off"},
    {'p', "noparent", "on"},
}};

// One option as printed. The short form includes its trailing comma, and the long form includes
// the "=ARG" part, so both count towards the width.
struct help_line {
  const char* short_form;  // null when the option has no short form
  const char* long_form;
  const char* description;
};

// A block of the help screen with its own description column, which lets narrow sections stay
// narrow.
struct help_section {
  const char* heading;
  std::size_t column;  // where the descriptions start
  std::vector<help_line> lines;
};

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// Each column is the longest long form of its section plus 10: 7 characters stand before the long
// form and 3 blanks follow it. In "Startup:" the longest is --execute=COMMAND with 17 characters,
// hence 27. A longer option needs a larger column, or its description will stick out to the right
// of the others.
const std::vector<help_section>& help_sections() {
  static const std::vector<help_section> sections{
      {"Startup:",
       27,
       {
           {"-V,", "--version", "display the version of Voln and exit."},
           {"-h,", "--help", "print this help."},
           {"-b,", "--background", "go to background after startup."},
           {"-e,", "--execute=COMMAND", "execute a `.volnrc' command."},
       }},
      {"Logging and input file:",
       30,
       {
           {"-o,", "--output-file=FILE", "log messages to FILE."},
           {"-a,", "--append-output=FILE", "append messages to FILE."},
           {"-d,", "--debug", "print debug output."},
           {"-q,", "--quiet", "quiet (no output)."},
           {"-nv,", "--non-verbose", "turn off verboseness, without being quiet."},
           {"-i,", "--input-file=FILE", "read URL-s from file."},
           {"-F,", "--force-html", "treat input file as HTML."},
       }},
      {"Download:",
       32,
       {
           {"-t,", "--tries=NUMBER", "set number of retries to NUMBER (0 unlimits)."},
           {"-O", "--output-document=FILE", "write documents to FILE."},
           {"-nc,", "--no-clobber", "don't clobber existing files."},
           {nullptr, "--dot-style=STYLE", "set retrieval display style."},
           {nullptr, "--progress=TYPE", "select progress display: dot or bar."},
           {"-N,", "--timestamping", "don't retrieve files if older than local."},
           {"-S,", "--server-response", "print server response."},
           {nullptr, "--spider", "don't download anything."},
           {"-T,", "--timeout=SECONDS", "set the read timeout to SECONDS."},
           {"-4,", "--inet4-only", "connect to IPv4 addresses only."},
           {"-6,", "--inet6-only", "connect to IPv6 addresses only."},
           {"-w,", "--wait=SECONDS", "wait SECONDS between retrievals."},
           {"-Y,", "--proxy=on/off", "turn proxy on or off."},
           {"-Q,", "--quota=NUMBER", "set retrieval quota to NUMBER."},
           {nullptr, "--limit-rate=RATE", "limit the download rate to RATE bytes a second."},
           {nullptr, "--connections=N", "run up to N transfers at once."},
           {nullptr, "--server-connections=N", "at most N of them to one server."},
       }},
      {"Directories:",
       35,
       {
           {"-nd", "--no-directories", "don't create directories."},
           {"-x,", "--force-directories", "force creation of directories."},
           {"-nH,", "--no-host-directories", "don't create host directories."},
           {"-P,", "--directory-prefix=PREFIX", "save files to PREFIX/..."},
       }},
      {"HTTP options:",
       33,
       {
           {nullptr, "--http-user=USER", "set http user to USER."},
           {nullptr, "--http-passwd=PASS", "set http password to PASS."},
           {"-C,", "--cache=on/off", "(dis)allow server-cached data (normally allowed)."},
           {nullptr, "--ignore-length", "ignore `Content-Length' header field."},
           {nullptr, "--keep-alive", "keep connections open for the next request."},
           {nullptr, "--http-version=VERSION", "speak HTTP/VERSION: 1.0, 1.1 or 2."},
           {nullptr, "--compressed", "ask for compressed bodies; store them decoded."},
           {nullptr, "--decompression-limit=N", "refuse bodies decoding to over N times their size."},
           {nullptr, "--cookies=on/off", "keep the cookies servers set, for this run."},
           {nullptr, "--cookie-jar=FILE", "read cookies from FILE, save them there at the end."},
           {nullptr, "--header=STRING", "insert STRING among the headers."},
           {nullptr, "--proxy-user=USER", "set USER as proxy username."},
           {nullptr, "--proxy-passwd=PASS", "set PASS as proxy password."},
           {"-s,", "--save-headers", "save the HTTP headers to file."},
       }},
      {"HTTPS options:",
       29,
       {
           {nullptr, "--ca-file=FILE", "trust the CA certificates in FILE."},
           {nullptr, "--ca-directory=DIR", "trust the CA certificates in DIR."},
           {nullptr, "--tls-verify=on/off", "check server certificates (normally on)."},
       }},
      {"FTP options:",
       25,
       {
           {nullptr, "--retr-symlinks", "retrieve FTP symbolic links."},
           {"-c,", "--continue-ftp", "restart getting an existing file."},
           {"-g,", "--glob=on/off", "turn file name globbing on or off."},
           {nullptr, "--passive-ftp", "use the \"passive\" transfer mode."},
       }},
      {"Recursive retrieval:",
       31,
       {
           {"-r,", "--recursive", "recursive web-suck -- use with care!."},
           {"-l,", "--level=NUMBER", "maximum recursion depth (0 to unlimit)."},
           {nullptr, "--delete-after", "delete downloaded files."},
           {"-k,", "--convert-links", "convert non-relative links to relative."},
           {"-m,", "--mirror", "turn on options suitable for mirroring."},
           {"-nr,", "--dont-remove-listing", "don't remove `.listing' files."},
           {nullptr, "--assets", "also get what pages need to display."},
       }},
      {"Recursive accept/reject:",
       36,
       {
           {"-A,", "--accept=LIST", "list of accepted extensions."},
           {"-D,", "--domains=LIST", "list of accepted domains."},
           {"-R,", "--reject=LIST", "list of rejected extensions."},
           {"-L,", "--relative", "follow relative links only."},
           {nullptr, "--exclude-domains=LIST", "comma-separated list of rejected domains."},
           {nullptr, "--follow-ftp", "follow FTP links from HTML documents."},
           {"-H,", "--span-hosts", "go to foreign hosts when recursive."},
           {"-I,", "--include-directories=LIST", "list of allowed directories."},
           {"-X,", "--exclude-directories=LIST", "list of excluded directories."},
           {"-nh,", "--no-host-lookup", "don't DNS-lookup hosts."},
           {"-np,", "--no-parent", "don't ascend to the parent directory."},
       }},
  };
  return sections;
}

// Lays out one line in fixed columns: two blanks, the short form padded to five, the long form,
// then the description. For "-V," and "--version" the text is 7 + 9 = 16 characters long and is
// padded to 27, where the description begins.
std::string help_option_line(const help_line& line, std::size_t column) {
  std::string text = "  ";
  // A null short form becomes an empty string, which the padding turns into five blanks, so the
  // long form still starts at offset 7.
  std::string short_form = line.short_form ? line.short_form : "";
  // The maximum keeps resize from cutting off a short form longer than five characters.
  short_form.resize(std::max<std::size_t>(short_form.size(), 5), ' ');
  text += short_form;
  text += line.long_form;
  // Keep at least one blank should a long form ever reach the column.
  text.resize(std::max(column, text.size() + 1), ' ');
  text += line.description;
  text += '\n';
  return text;
}

}  // namespace

// A view of the static table, not a copy; it stays valid for the whole run.
std::span<const option_spec> option_specs() { return specs; }

// Converts the rows once, on the first call, and hands out the same vector afterwards. The entries
// point at the string literals of the spec table, so nothing has to be freed.
const std::vector<option>& long_option_table() {
  static const std::vector<option> table = [] {
    std::vector<option> t;
    // With a null flag pointer getopt_long returns the code itself instead of storing it, and that
    // return value is what spec_for_code expects.
    for (const option_spec& s : specs) t.push_back({s.long_name, s.has_arg, nullptr, s.code});
    // getopt_long gets no table length; it stops at the entry whose name is null. Without this one
    // it would read past the end.
    t.push_back({nullptr, 0, nullptr, 0});
    return t;
  }();
  return table;
}

// A linear search, so for a shared code the earlier row wins: 'x' gives force-directories, even if
// --force-hier was typed. That is harmless only as long as rows with the same code do the same
// thing.
const option_spec* spec_for_code(int code) {
  for (const option_spec& s : specs)
    if (s.code == code) return &s;
  // Also reached for '?', which getopt_long returns for an option it does not know, so the result
  // needs a null check before use.
  return nullptr;
}

// Looks up a single letter; a group such as "vH" takes one call for each. On success both outputs
// point at string literals, which the caller must not free.
bool no_letter_command(char letter, const char*& command, const char*& value) {
  for (const no_letter& n : no_letters) {
    if (n.letter == letter) {
      command = n.command;
      value = n.value;
      return true;
    }
  }
  // The outputs are left as they were, so they must not be used after a false result.
  return false;
}

// Also forms the second line of help_text.
std::string usage_text() { return "Usage: " + program_name + " [OPTION]... [URL]...\n"; }

std::string try_help_text() { return "Try `" + program_name + " --help' for more options.\n"; }

// Joins the banner, the usage line and the sections in the order of the list, with a blank line
// after each section.
std::string help_text() {
  std::string text = "Ardo Voln ";
  text += version_string;
  text += ", a non-interactive network retriever.\n";
  text += usage_text();
  // The leading line break makes a blank line, since the usage text already ends its own line.
  text +=
      "\nIf a long option shows an argument as mandatory, then it is mandatory\n"
      "for the equivalent short option also.\n\n";
  for (const help_section& section : help_sections()) {
    text += section.heading;
    text += '\n';
    // The column belongs to the section, so it is passed along with each of its lines.
    for (const help_line& line : section.lines) text += help_option_line(line, section.column);
    text += '\n';
  }
  text += "Please send bug reports and suggestions to the Voln maintainers.\n";
  return text;
}

// Opens with the same name and version constant as help_text, so the two banners agree on the
// number.
std::string version_text() {
  std::string text = "Ardo Voln ";
  text += version_string;
  text += "\n\n";
  text +=
      "Copyright (C) the Voln authors.\n"
      "This program is free to use, copy and pass on; it comes with NO WARRANTY,\n"
      "to the extent permitted by law.\n";
  // Fixed text, not derived from the URL parser: a scheme added or dropped there has to be changed
  // here by hand.
  text += "\nURL schemes: http://, https:// (TLS through OpenSSL), ftp://.\n";
  text += "\nWritten by the Voln developers.\n";
  return text;
}

}  // namespace voln
