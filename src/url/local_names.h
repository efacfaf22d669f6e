// Where a URL lands on the local disk.
#pragma once

#include <string>
#include <string_view>

#include "url/url.h"

namespace voln {

std::string local_file_name(const parsed_url& u);
std::string structured_name(const parsed_url& u);

// Creates the directories above `name`: 0, or non-zero after a message.
int make_parent_dirs(const std::string& name);

void shift_backups(const std::string& name);
int count_slashes(std::string_view text);
void adopt_real_host(parsed_url& u);

}  // namespace voln
