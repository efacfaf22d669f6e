/*
 * Finds a URL text's scheme by trying each table prefix in turn.
 */
#include "url/scheme.h"

#include "util/strings.h"

namespace voln {

const scheme_facts* scheme_of_text(std::string_view text) {
  for (const scheme_facts& row : schemes)
    if (starts_with_nocase(text, row.prefix)) return &row;
  return nullptr;
}

}  // namespace voln
