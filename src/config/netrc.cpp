/*
 * Reads login entries from a netrc file and answers credential lookups from them. The parser
 * splits the text into words, gathers each entry in a draft and appends it to a list when the next
 * entry or the end of the file closes it. The first lookup that could use an entry loads the list
 * from the home directory; later ones search the copy in memory. One mutex guards both the list
 * and the flag that says loading was tried.
 */
#include "config/netrc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "config/startup_files.h"
#include "util/files.h"
#include "util/stream.h"
#include "util/strings.h"

namespace voln {

namespace {

std::vector<netrc_entry> entries;
// True once a load was tried, even if there was no file or it held nothing, so an empty list does
// not cause another read.
bool loaded = false;
// Transfers running side by side read the entries; the first one loads them.
std::mutex entries_lock;

// The keyword whose value the parser still waits for. It outlives the line, so a value may stand
// on the line after its keyword.
enum class pending { none, account, login, macdef, machine, password };

// The entry under construction; it is kept only once it has a login.
struct draft {
  std::optional<std::string> host;
  std::optional<std::string> login;
  std::optional<std::string> password;
};

// Closes the current draft: one without a login is dropped silently. The reset leaves nothing to
// add twice, so calling this with no draft open is harmless.
void finish(std::optional<draft>& current, std::vector<netrc_entry>& list) {
  if (current && current->login)
    list.push_back({std::move(current->host), std::move(*current->login), std::move(current->password)});
  current.reset();
}

}  // namespace

std::vector<netrc_entry> netrc_parse(const std::string& path) {
  std::vector<netrc_entry> list;
  file_ptr file(std::fopen(path.c_str(), "r"));
  if (!file) {
    std::fprintf(stderr, "voln: Cannot read %s (%s).\n", path.c_str(), std::strerror(errno));
    return list;
  }

  std::optional<draft> current;
  pending keyword = pending::none;
  long line_number = 0;
  while (std::optional<std::string> text = read_line(file.get())) {
    ++line_number;
    std::string_view line = *text;
    // A macro body is skipped unread up to the first empty line, so words such as "machine" inside
    // it open no entry.
    if (keyword == pending::macdef) {
      if (line.empty()) keyword = pending::none;
      continue;
    }
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && is_c_space(line[i])) ++i;
      // A '#' starts a comment only at the beginning of a word; in "ab#c" it is part of the word.
      if (i == line.size() || line[i] == '#') break;
      std::size_t start = i;
      while (i < line.size() && !is_c_space(line[i])) ++i;
      std::string token(line.substr(start, i - start));
      if (i < line.size()) ++i;  // the one separator

      // A word after a keyword is its value, whatever it says: "login machine" sets the login to
      // "machine" and opens no entry.
      if (keyword != pending::none) {
        const char* key = nullptr;
        switch (keyword) {
          case pending::login:
            if (current) current->login = std::move(token);
            else key = "login";
            break;
          case pending::password:
            if (current) current->password = std::move(token);
            else key = "password";
            break;
          // The account value is consumed but not stored; otherwise it would be reported as an
          // unknown token.
          case pending::account:
            if (!current) key = "account";
            break;
          case pending::machine:
            finish(current, list);
            current.emplace();
            current->host = std::move(token);
            break;
          default:
            break;
        }
        if (key)
          std::fprintf(stderr, "voln: %s:%ld: warning: \"%s\" token appears before any machine name\n", path.c_str(),
                       line_number, key);
        keyword = pending::none;
        continue;
      }

      if (token == "machine") {
        keyword = pending::machine;
      } else if (token == "login") {
        keyword = pending::login;
      } else if (token == "password") {
        keyword = pending::password;
      } else if (token == "account") {
        keyword = pending::account;
      } else if (token == "macdef") {
        keyword = pending::macdef;
        // Drops the rest of the line, which holds the macro's name; the body starts on the next
        // line.
        break;
      } else if (token == "default") {
        // Opens an entry at once, since no value follows. Its host stays nullopt, which is how the
        // lookup recognises it.
        finish(current, list);
        current.emplace();
      } else {
        std::fprintf(stderr, "voln: %s:%ld: unknown token \"%s\"\n", path.c_str(), line_number, token.c_str());
      }
    }
  }
  // No keyword follows the last entry, so it has to be closed here.
  finish(current, list);
  return list;
}

void netrc_lookup(bool use_netrc, const std::string& host, std::optional<std::string>& user,
                  std::optional<std::string>& password, bool allow_default) {
  if (!use_netrc) return;
  // Decided before the file is read: a request that could not use an entry
  // (an HTTP URL without a user name) leaves the file unread.
  if (user && password) return;
  if (!user && !allow_default) return;
  std::lock_guard lock(entries_lock);
  if (!loaded) {
    // Set before the file is tried, so a missing or unreadable one is not tried again for each
    // request.
    loaded = true;
    if (std::optional<std::string> home = home_directory()) {
      std::string path = *home + "/" + ".netrc";
      if (path_exists(path)) entries = netrc_parse(path);
    }
  }
  if (entries.empty()) return;

  for (const netrc_entry& e : entries) {
    // The first entry for the host decides, even when its login differs from the given user; later
    // entries for that host are not consulted.
    if (!e.host || !equals_nocase(*e.host, host)) continue;
    if (user) {
      if (e.login == *user)
        password = e.password;
      else
        password.reset();
    } else {
      user = e.login;
      if (e.password) password = e.password;
    }
    return;
  }

  // Reached only when no host matched, so the default entry yields to a named one wherever it
  // stands in the file.
  if (allow_default && !user) {
    for (const netrc_entry& e : entries) {
      if (e.host) continue;
      user = e.login;
      if (!password) password = e.password;
      return;
    }
  }
}

void netrc_free() {
  std::lock_guard lock(entries_lock);
  entries.clear();
  entries.shrink_to_fit();
}

// The lock is taken only after netrc_free has released it: std::mutex is not recursive, and
// holding it across that call would deadlock.
void netrc_forget() {
  netrc_free();
  std::lock_guard lock(entries_lock);
  loaded = false;
}

}  // namespace voln
