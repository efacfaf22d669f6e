// Where a URL lands on the local disk.
#pragma once

#include <string>
#include <string_view>

#include "config/options.h"
#include "net/host_cache.h"
#include "url/url.h"

namespace voln {

std::string local_file_name(const options& opt, host_cache& hosts, const parsed_url& u);
std::string structured_name(const options& opt, host_cache& hosts, const parsed_url& u);

// Creates the directories above `name`: 0, or non-zero after a message.
int make_parent_dirs(const options& opt, const std::string& name);

// Moves name.N-1 to name.N down to name to name.1, keeping `backups` copies.
void shift_backups(int backups, const std::string& name);

// Removes a symbolic link standing at `name` before a file is written there,
// saying so as the log's verbosity asks: 0, or -1 when it could not be
// removed.
int remove_symlink_reported(const std::string& name);
int count_slashes(std::string_view text);
void adopt_real_host(host_cache& hosts, parsed_url& u);

}  // namespace voln
