/*
 * Tests a file name or a directory against a pair of string lists, one that admits and one that
 * refuses. An entry holding wildcard characters goes to fnmatch; for the two filters a plain entry
 * is a tail of a file name or the start of a directory. An empty list restricts nothing, and a
 * name must pass both lists, so a refusal wins over an admission.
 */
#include "util/acceptance.h"

#include <fnmatch.h>


namespace voln {

bool has_wildcards(std::string_view text) {
  return text.find_first_of("*?[]") != std::string_view::npos;
}

bool is_prefix(std::string_view prefix, std::string_view text) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return tail.size() <= text.size() && text.substr(text.size() - tail.size()) == tail;
}

bool in_acceptance_list(const std::vector<std::string>& list, std::string_view name, bool from_end) {
  // fnmatch needs a terminated string, which a string_view does not promise.
  const std::string subject(name);
  for (const std::string& entry : list) {
    if (has_wildcards(entry)) {
      if (::fnmatch(entry.c_str(), subject.c_str(), 0) == 0) return true;
    } else if (from_end ? ends_with(name, entry) : name == entry) {
      return true;
    }
  }
  return false;
}

bool name_accepted(const std::vector<std::string>& accept, const std::vector<std::string>& reject,
                   std::string_view path) {
  // With "a/b.gif" only "b.gif" is judged; a path without a slash is judged whole.
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!accept.empty() && !in_acceptance_list(accept, name, true)) return false;
  if (!reject.empty() && in_acceptance_list(reject, name, true)) return false;
  return true;
}

const std::string* dir_list_match(const std::vector<std::string>& list, std::string_view directory, int flags) {
  const std::string subject(directory);
  for (const std::string& entry : list) {
    if (has_wildcards(entry)) {
      if (::fnmatch(entry.c_str(), subject.c_str(), FNM_PATHNAME) == 0) return &entry;
    } else {
      std::string_view literal = entry;
      if ((flags & 1) && !literal.empty() && literal.front() == '/') literal.remove_prefix(1);
      if (is_prefix(literal, directory)) return &entry;
    }
  }
  return nullptr;
}

bool directory_allowed(const std::vector<std::string>& include, const std::vector<std::string>& exclude,
                       std::string_view directory, int flags) {
  if ((flags & 1) && !directory.empty() && directory.front() == '/') directory.remove_prefix(1);
  if (!include.empty() && !dir_list_match(include, directory, flags)) return false;
  if (!exclude.empty() && dir_list_match(exclude, directory, flags)) return false;
  return true;
}

}  // namespace voln
