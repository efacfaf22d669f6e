// Credentials from the user's ~/.netrc.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace voln {

struct netrc_entry {
  std::optional<std::string> host;  // nullopt for the "default" entry
  std::string login;
  std::optional<std::string> password;
};

// Fills in what the file holds for `host` (read once per run, on first use);
// does nothing unless `use_netrc`.
void netrc_lookup(bool use_netrc, const std::string& host, std::optional<std::string>& user,
                  std::optional<std::string>& password, bool allow_default);

std::vector<netrc_entry> netrc_parse(const std::string& path);

// Drops the entries read by netrc_lookup; the file is not read again.
void netrc_free();

// Drops the entries and lets the next netrc_lookup read the file afresh
// (tests use it to start each case from an unread file).
void netrc_forget();

}  // namespace voln
