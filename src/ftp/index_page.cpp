/*
 * Builds the whole HTML page for one listing in memory, then sends it to its stream with a single
 * write. The page text is put together row by row from small helpers that append fixed-width
 * columns, so entries line up inside the pre block. The stream is either the caller's, which is
 * flushed and left open, or a file opened and closed here; both ways share the same error check at
 * the end.
 */
#include "ftp/index_page.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "log/log.h"
#include "util/files.h"
#include "util/stream.h"
#include "util/strings.h"

namespace voln {

namespace {

constexpr std::array<const char*, 12> month_abbreviations = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void append_format(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Meant for short columns: text past 63 characters is cut. vsnprintf returns the length it wanted,
// not what it stored, hence the min; a negative result appends nothing.
void append_format(std::string& out, const char* format, ...) {
  std::array<char, 64> piece;
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(piece.data(), piece.size(), format, args);
  va_end(args);
  if (length > 0) out.append(piece.data(), std::min<std::size_t>(static_cast<std::size_t>(length), piece.size() - 1));
}

void append_date(std::string& out, std::time_t mtime) {
  std::tm t{};
  // A time too far out to break down is as unknown as a missing one.
  if (mtime == -1 || !localtime_r(&mtime, &t)) {
    // 19 characters, as wide as the 12 of a date such as "1999 Jan 02 " plus the 7 of a time.
    out += "time unknown       ";
    return;
  }
  append_format(out, "%d %s %02d ", t.tm_year + 1900, month_abbreviations[static_cast<std::size_t>(t.tm_mon)],
                t.tm_mday);
  // The hour after midnight shows no time, as if the listing gave none.
  if (t.tm_hour != 0)
    append_format(out, "%02d:%02d  ", t.tm_hour, t.tm_min);
  else
    out += "       ";
}

// Each text is 12 characters wide, so the links that follow start in one column.
const char* kind_column(file_type type) {
  switch (type) {
    case PLAINFILE: return "File        ";
    case DIRECTORY: return "Directory   ";
    case SYMLINK: return "Link        ";
    case UNKNOWN: break;
  }
  return "Not sure    ";
}

std::string page_text(const parsed_url& u, const remote_listing& list) {
  // Everything that came from the URL or the server is quoted: a directory,
  // host or link target could otherwise carry markup into the page.
  const std::string dir = html_quote(u.dir);
  const std::string host = html_quote(u.host);
  const std::string port = std::to_string(u.port);
  std::string credentials;
  // Percent-encoding comes first because the name sits in a URL, then HTML quoting because that
  // URL sits in an attribute. The password is left out of the links.
  if (u.user) credentials = html_quote(needs_encoding(*u.user) ? percent_encode(*u.user) : *u.user) + "@";

  const std::string heading = "Index of /" + dir + " on " + host + ":" + port;
  std::string out = "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n";
  out += "<html>\n<head>\n<title>";
  out += heading;
  out += "</title>\n</head>\n<body>\n<h1>";
  out += heading;
  out += "</h1>\n<hr>\n<pre>\n";

  for (const remote_file& entry : list) {
    out += "  ";
    append_date(out, entry.mtime);
    out += kind_column(entry.type);
    const std::string name = html_quote(entry.name);
    const char* slash = entry.type == DIRECTORY ? "/" : "";
    out += "<a href=\"ftp://" + credentials + host + ":" + port;
    // Exactly one slash follows the port: dir "pub" and dir "/pub" both give "/pub/name", and an
    // empty dir gives "/name".
    if (u.dir.empty() || u.dir[0] != '/') out += "/";
    out += dir;
    if (!u.dir.empty()) out += "/";
    out += name + slash + "\">" + name + slash + "</a> ";
    if (entry.type == PLAINFILE)
      out += " (" + std::string(group_digits(entry.size)) + " bytes)";
    else if (entry.type == SYMLINK)
      out += "-> " + html_quote(entry.link_target.value_or(std::string()));
    out += "\n";
  }
  out += "</pre>\n</body>\n</html>\n";
  return out;
}

}  // namespace

status_code write_listing_index(const std::string& file, const parsed_url& u, const remote_listing& list,
                                const index_page_options& options) {
  // Stays empty when the caller supplies the stream, which later decides between closing and
  // flushing.
  file_ptr own;
  std::FILE* out = options.outputstream;
  if (!out) {
    int error = 0;
    own = open_for_writing(file, false, error);
    if (!own) {
      log_message(log_kind::error, "%s: %s\n", escape_controls(file).c_str(), file_error_text(error).c_str());
      return FILE_OPEN_FAILED;
    }
    out = own.get();
  }
  const std::string page = page_text(u, list);
  bool written = std::fwrite(page.data(), 1, page.size(), out) == page.size();
  // Saved at once, since closing or flushing may overwrite errno.
  int error = errno;
  // The page counts as written only once it left the stream's buffer.
  const bool finished = own ? close_stream(own) : std::fflush(out) == 0;
  // A failed fwrite keeps its own error; the later errno counts only when the write itself had
  // succeeded.
  if (written && !finished) {
    written = false;
    error = errno;
  }
  if (!written) {
    // The message names `file` even when the page went to the caller's stream.
    log_message(log_kind::error, "%s: %s\n", escape_controls(file).c_str(), std::strerror(error));
    return FILE_WRITE_FAILED;
  }
  return FTP_OK;
}

}  // namespace voln
