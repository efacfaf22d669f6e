#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_targets.h"

namespace voln::fuzz {

namespace {

std::string& input_label() {
  static std::string label;
  return label;
}

int report_fd = 2;

}  // namespace

const std::vector<target>& all_targets() {
  // A new parser adds its target here, in the change that builds it.
  static const std::vector<target> targets = {
      {"url", url_input},
      {"header_lines", header_lines_input},
      {"status_line", status_line_input},
      {"header_values", header_values_input},
      {"http_date", http_date_input},
      {"chunked", chunked_input},
      {"commands", commands_input},
      {"netrc", netrc_input},
      {"merge_link", merge_link_input},
      {"simplify_path", simplify_path_input},
      {"ftp_reply", ftp_reply_input},
      {"pasv", pasv_input},
      {"listing", listing_input},
      {"html_links", html_links_input},
      {"rewrite_links", rewrite_links_input},
      {"robots", robots_input},
      {"content_decoding", content_decoding_input},
      {"css_links", css_links_input},
      {"set_cookie", set_cookie_input},
      {"cookie_file", cookie_file_input},
  };
  return targets;
}

const target* find_target(std::string_view name) {
  for (const target& t : all_targets())
    if (t.name == name) return &t;
  return nullptr;
}

void set_input_label(std::string_view label) { input_label().assign(label); }

void set_report_fd(int fd) { report_fd = fd; }

void broken(std::string_view target, std::string_view what, std::string_view detail) {
  std::string text = "fuzz target ";
  text.append(target).append(": ").append(what);
  if (!detail.empty()) text.append(" [").append(detail).append("]");
  if (!input_label().empty()) text.append(" (input ").append(input_label()).append(")");
  text += '\n';
  // Straight to the descriptor: stdio may be closed or buffered by now.
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = write(report_fd, text.data() + sent, text.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::abort();
}

}  // namespace voln::fuzz
