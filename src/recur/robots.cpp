/*
 * Locates, fetches, parses and applies a server's robots file. fetch_robots builds the address
 * with robots_location and has the caller's retrieve function save the file; read_robots_rules
 * turns a saved copy into path prefixes, and robots_allow tests a parsed URL against them. An
 * absent rule set allows everything, so a file that cannot be opened blocks nothing. No state is
 * kept here between calls: the saved name and the rules go back to the caller.
 */
#include "recur/robots.h"

#include <fnmatch.h>

#include <cctype>
#include <cstdio>

#include "log/log.h"
#include "util/version.h"
#include "util/acceptance.h"
#include "util/stream.h"
#include "util/strings.h"

namespace voln {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, so each char goes through unsigned
  // char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && is_c_space(s.back())) s.remove_suffix(1);
  return s;
}

bool agent_matches(const std::string& value, const std::string& full, const std::string& short_name) {
  if (value == "*") return true;
  if (has_wildcards(value)) {
    // A pattern without a slash is tried on the bare name, since the version would defeat it: for
    // an agent "foo/1.2", "*oo" matches "foo" but not the full string.
    const std::string& subject = value.find('/') != std::string::npos ? full : short_name;
    return ::fnmatch(value.c_str(), subject.c_str(), 0) == 0;
  }
  // A plain value may match anywhere in the full name; both sides must already be lowercase, which
  // read_robots_rules sees to.
  return full.find(value) != std::string::npos;
}

// A robots file is the server's to write: these keep what one costs to
// hold bounded, however long its lines or however many its rules.
constexpr std::size_t MAX_ROBOTS_LINE = 4096;          // longer lines are skipped
constexpr std::size_t MAX_ROBOTS_RULES = 4096;         // later rules are dropped
// The rule count alone would still admit about 16 MiB (4096 rules of up to 4096 bytes), hence a
// separate cap of 1 MiB on their total.
constexpr std::size_t MAX_ROBOTS_RULE_BYTES = 1 << 20;

// The next line without its line end (CR, LF or CR LF), read whole but kept
// only up to MAX_ROBOTS_LINE bytes (`too_long` says it was longer); nullopt
// at the end.
std::optional<std::string> read_bounded_line(std::FILE* in, bool& too_long) {
  std::string line;
  too_long = false;
  int c = 0;
  bool any = false;
  while ((c = std::getc(in)) != EOF) {
    any = true;
    if (c == '\n') return line;
    if (c == '\r') {
      const int after = std::getc(in);
      // A lone CR ends the line too, so the byte read past it belongs to the next line and goes
      // back; one pushed-back byte is as much as ungetc guarantees.
      if (after != '\n' && after != EOF) std::ungetc(after, in);
      return line;
    }
    // Excess bytes are read but not stored, so the next call starts at a real line start rather
    // than midway through this one.
    if (line.size() < MAX_ROBOTS_LINE)
      line.push_back(static_cast<char>(c));
    else
      too_long = true;
  }
  if (!any) return std::nullopt;
  return line;
}

}  // namespace

std::optional<parsed_url> robots_location(std::string_view url, std::string_view name) {
  parsed_url u;
  if (parseurl(url, u, false) != URLOK || !is_http_scheme(u.proto)) return std::nullopt;
  u.dir.clear();
  u.file.assign(name);
  u.path.assign(1, '/');
  u.path += needs_encoding(u.file) ? percent_encode(u.file) : u.file;
  u.url = url_to_string(u, false).value_or(std::string());
  return u;
}

status_code fetch_robots(const options& opt, run_state& run, const retrieve_function& retrieve,
                         std::string_view url, std::string_view name, std::optional<std::string>& saved) {
  saved.reset();
  log_message(log_kind::detail, "Loading robots.txt; please ignore errors.\n");
  std::optional<parsed_url> where = robots_location(url, name);
  if (!where) return ROBOTS_MISSING;
  document_facts facts;
  status_code status = retrieve(opt, run, where->url, std::nullopt, &facts, false, false);
  saved = std::move(facts.local);
  return status == RETRIEVAL_OK && saved ? ROBOTS_OK : ROBOTS_MISSING;
}

robots_rules read_robots_rules(const std::string& file, const std::optional<std::string>& useragent) {
  const std::string full = lower(useragent.value_or(default_user_agent));
  const std::string short_name = full.substr(0, full.find('/'));

  file_ptr in(std::fopen(file.c_str(), "rb"));
  if (!in) return std::nullopt;
  robots_rules rules;
  bool applies = true;  // lines before any User-agent line count
  std::size_t rule_bytes = 0;
  bool too_long = false;
  while (std::optional<std::string> read = read_bounded_line(in.get(), too_long)) {
    if (too_long) {
      log_debug("(line too long, chucked out)\n");
      continue;
    }
    std::string& line = *read;
    log_debug("Line: %s\n", line.c_str());
    std::string_view rest(line);
    while (!rest.empty() && is_c_space(rest.front())) rest.remove_prefix(1);
    std::size_t colon = rest.find(':');
    if (rest.empty() || colon == std::string_view::npos) {
      log_debug("(chucked out)\n");
      continue;
    }
    std::string_view field = rest.substr(0, colon);
    std::string_view value = rest.substr(colon + 1);
    while (!value.empty() && is_c_space(value.front())) value.remove_prefix(1);
    // A # starts a comment only after white space: "/tmp # x" is cut at index 4 to "/tmp", while
    // "/a#b" stays whole.
    for (std::size_t i = 0; i + 1 < value.size(); ++i) {
      if (is_c_space(value[i]) && value[i + 1] == '#') {
        value = trim_right(value.substr(0, i));
        break;
      }
    }

    if (equals_nocase(field, "User-agent")) {
      applies = agent_matches(lower(value), full, short_name);
    } else if (!applies) {
      log_debug("(chucking out since it is not applicable for Voln)\n");
    } else if (equals_nocase(field, "Disallow")) {
      if (value.empty()) {
        rules.emplace();  // allows everything again; counting restarts
      } else {
        if (!rules) rules.emplace();
        const std::string_view rule = trim_right(value);
        if (rules->size() >= MAX_ROBOTS_RULES || rule_bytes + rule.size() > MAX_ROBOTS_RULE_BYTES) {
          log_debug("(too many rules, chucked out)\n");
          continue;
        }
        rule_bytes += rule.size();
        // Copies the text, since the rule is a view into a line that dies with this iteration.
        rules->emplace_back(rule);
      }
    } else {
      log_debug("(chucked out)\n");
    }
  }
  return rules;
}

bool robots_allow(const parsed_url& u, const robots_rules& rules) {
  if (!rules) return true;
  log_debug("Matching %s against: ", u.path.c_str());
  for (const std::string& rule : *rules) {
    log_debug("%s ", rule.c_str());
    // A case-sensitive prefix test: rule "/pri" blocks "/private/a", and a path shorter than the
    // rule cannot match.
    if (u.path.compare(0, rule.size(), rule) == 0) {
      log_debug("matched.\n");
      return false;
    }
  }
  log_debug("not matched.\n");
  return true;
}

}  // namespace voln
