#include "retr/progress_bar.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "util/strings.h"

namespace voln {

namespace {

constexpr std::size_t rate_width = 10;  // "1023.9KB/s"
constexpr std::size_t time_width = 9;   // "eta 1m05s"
constexpr std::size_t least_inner = 3;  // the marker "<=>" fits
// A label is shown only beside a bar of at least this many cells.
constexpr std::size_t label_beside = 20;
constexpr std::size_t label_most = 30;

std::string pad_left(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

std::string pad_right(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// "999B", "12.3K", "1.1G": the short form of a byte count, in 1024s as the
// dot display counts.
std::string short_size(std::int64_t bytes) {
  static constexpr const char* units[] = {"K", "M", "G", "T", "P"};
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%" PRId64 "B", bytes);
    return text;
  }
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1000.0 && unit + 1 < std::size(units)) {
    value /= 1024.0;
    ++unit;
  }
  std::snprintf(text, sizeof text, value < 10.0 ? "%.2f%s" : value < 100.0 ? "%.1f%s" : "%.0f%s", value,
                units[unit]);
  return text;
}

std::string rate_field(double rate) {
  if (rate < 0) return pad_left("--.-KB/s", rate_width);
  static constexpr const char* units[] = {"B/s", "KB/s", "MB/s", "GB/s"};
  std::size_t unit = 0;
  while (rate >= 1024.0 && unit + 1 < std::size(units)) {
    rate /= 1024.0;
    ++unit;
  }
  char text[48];
  std::snprintf(text, sizeof text, "%.1f%s", rate, units[unit]);
  return pad_left(text, rate_width);
}

std::string time_field(const bar_figures& f) {
  const bool known = f.expected > 0;
  if (f.finished || !known) return pad_right("in " + duration_text(f.elapsed_ms / 1000), time_width);
  if (f.rate <= 0) return pad_right("eta --", time_width);
  const std::int64_t left = std::max<std::int64_t>(0, f.expected - f.bytes);
  const double seconds = static_cast<double>(left) / f.rate;
  // Days of waiting are shown as such; beyond a year the figure says nothing.
  if (seconds > 365.0 * 86400.0) return pad_right("eta --", time_width);
  return pad_right("eta " + duration_text(static_cast<std::int64_t>(seconds + 0.999)), time_width);
}

// The share of `width` cells that `part` of `whole` fills.
std::size_t cells(std::int64_t part, std::int64_t whole, std::size_t width) {
  if (whole <= 0 || part <= 0) return 0;
  if (part >= whole) return width;
  return static_cast<std::size_t>(static_cast<__int128>(part) * static_cast<__int128>(width) / whole);
}

// The cells between the brackets: the resumed share as '+', the new data as
// '=' with a '>' at its head; for an unknown length a marker moving to and
// fro.
std::string bar_cells(const bar_figures& f, std::size_t width) {
  std::string inner(width, ' ');
  if (f.expected > 0) {
    const std::size_t old_cells = cells(f.start_offset, f.expected, width);
    const std::size_t done = std::max(old_cells, cells(f.bytes, f.expected, width));
    std::fill_n(inner.begin(), old_cells, '+');
    std::fill(inner.begin() + static_cast<std::ptrdiff_t>(old_cells),
              inner.begin() + static_cast<std::ptrdiff_t>(done), '=');
    if (done < width && !f.finished) inner[done] = '>';
    return inner;
  }
  if (f.finished) return std::string(width, '=');
  const std::size_t span = width - least_inner;  // positions the marker may take, less one
  std::size_t at = 0;
  if (span > 0) {
    const auto step = static_cast<std::size_t>(f.tick % static_cast<std::int64_t>(2 * span));
    at = step <= span ? step : 2 * span - step;
  }
  inner.replace(at, least_inner, "<=>");
  return inner;
}

// Cuts `text` to at most `most` bytes, not inside a UTF-8 sequence.
std::string cut_text(std::string text, std::size_t most) {
  if (text.size() <= most) return text;
  std::size_t end = most;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  text.resize(end);
  return text;
}

std::string join(const std::vector<std::string>& pieces) {
  std::string text;
  for (const std::string& p : pieces) {
    if (!text.empty()) text += ' ';
    text += p;
  }
  return text;
}

}  // namespace

std::string duration_text(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char text[48];
  if (seconds < 60)
    std::snprintf(text, sizeof text, "%" PRId64 "s", seconds);
  else if (seconds < 3600)
    std::snprintf(text, sizeof text, "%" PRId64 "m%02" PRId64 "s", seconds / 60, seconds % 60);
  else if (seconds < 86400)
    std::snprintf(text, sizeof text, "%" PRId64 "h%02" PRId64 "m", seconds / 3600, seconds % 3600 / 60);
  else
    std::snprintf(text, sizeof text, "%" PRId64 "d%02" PRId64 "h", seconds / 86400, seconds % 86400 / 3600);
  return text;
}

std::string bar_line(const bar_figures& f, int columns) {
  const std::size_t room = columns > 1 ? static_cast<std::size_t>(columns - 1) : 0;
  const bool known = f.expected > 0;
  std::string percent;
  if (known) {
    const auto p = static_cast<int>(cells(f.bytes, f.expected, 100));
    char text[8];
    std::snprintf(text, sizeof text, "%3d%% ", p);
    percent = text;
  }
  // The byte count keeps its place as it grows: padded to the length's width.
  const std::string long_bytes =
      pad_left(group_digits(f.bytes), known ? group_digits(std::max(f.bytes, f.expected)).size() : 0);
  const std::string short_bytes = pad_left(short_size(f.bytes), 6);
  const std::string rate = rate_field(f.rate);
  const std::string time = time_field(f);

  // From the fullest to the plainest, the first that fits is drawn; the
  // full byte count only beside a bar that still says something.
  struct layout {
    std::vector<std::string> pieces;
    std::size_t least_cells;
  };
  const std::vector<layout> layouts = {{{long_bytes, rate, time}, 10},
                                       {{short_bytes, rate, time}, least_inner},
                                       {{short_bytes, time}, least_inner},
                                       {{short_bytes}, least_inner}};
  for (const layout& l : layouts) {
    const std::string tail = join(l.pieces);
    // percent, '[', cells, ']', blank, tail
    const std::size_t fixed = percent.size() + 3 + tail.size();
    if (room < fixed + l.least_cells) continue;
    std::size_t inner = room - fixed;
    std::string label;
    if (!f.label.empty() && inner >= label_beside + 3) {
      label = cut_text(escape_controls(f.label), std::min(label_most, inner - label_beside - 2));
      if (!label.empty()) {
        inner -= label.size() + 2;
        label += "  ";
      }
    }
    return label + percent + "[" + bar_cells(f, inner) + "] " + tail;
  }
  for (const layout& l : layouts) {
    std::string text = percent + join(l.pieces);
    if (text.size() <= room) return text;
  }
  return percent.substr(0, std::min(room, percent.size()));
}

void bar_display::start(std::int64_t start_offset, std::int64_t expected, std::int64_t now_ms) {
  *this = bar_display{};
  start_offset_ = start_offset;
  expected_ = expected;
  bytes_ = start_offset;
  started_ms_ = now_ms;
  drawn_ms_ = now_ms;
  keep_sample(now_ms);
}

bool bar_display::add(std::int64_t bytes, std::int64_t now_ms) {
  bytes_ += bytes;
  return now_ms - drawn_ms_ >= redraw_ms;
}

void bar_display::keep_sample(std::int64_t now_ms) {
  samples_[sample_next_] = {now_ms, bytes_};
  sample_next_ = (sample_next_ + 1) % samples_.size();
  sample_count_ = std::min(sample_count_ + 1, samples_.size());
}

double bar_display::recent_rate(std::int64_t now_ms) const {
  // From the oldest sample still inside the window; when all are older, the
  // newest one.
  const sample* base = nullptr;
  for (std::size_t i = 0; i < sample_count_; ++i) {
    const sample& s = samples_[(sample_next_ + samples_.size() - sample_count_ + i) % samples_.size()];
    base = &s;
    if (now_ms - s.ms <= rate_window_ms) break;
  }
  if (base == nullptr || now_ms <= base->ms) return -1;
  return 1000.0 * static_cast<double>(bytes_ - base->bytes) / static_cast<double>(now_ms - base->ms);
}

std::string bar_display::line(int columns, std::int64_t now_ms) {
  bar_figures f;
  f.bytes = bytes_;
  f.start_offset = start_offset_;
  f.expected = expected_;
  f.elapsed_ms = now_ms - started_ms_;
  f.rate = recent_rate(now_ms);
  f.tick = tick_++;
  drawn_ms_ = now_ms;
  keep_sample(now_ms);
  return bar_line(f, columns);
}

std::string bar_display::final_line(int columns, std::int64_t now_ms) const {
  bar_figures f;
  f.bytes = bytes_;
  f.start_offset = start_offset_;
  f.expected = expected_;
  f.elapsed_ms = now_ms - started_ms_;
  const std::int64_t ms = std::max<std::int64_t>(1, f.elapsed_ms);
  f.rate = 1000.0 * static_cast<double>(bytes_ - start_offset_) / static_cast<double>(ms);
  f.finished = true;
  f.tick = tick_;
  return bar_line(f, columns);
}

std::string status_line(const std::vector<status_entry>& running, int columns) {
  if (running.empty() || columns < 2) return {};
  const std::size_t room = static_cast<std::size_t>(columns - 1);
  const std::size_t n = running.size();
  std::vector<std::string> figures, labels;
  for (const status_entry& e : running) {
    std::string rate = rate_field(e.rate);
    rate.erase(0, rate.find_first_not_of(' '));
    figures.push_back(short_size(e.bytes) + ' ' + rate);
    labels.push_back(escape_controls(e.label));
  }
  const auto more = [&](std::size_t shown) { return shown < n ? "  +" + std::to_string(n - shown) : std::string(); };
  // The first `shown` transfers with their figures, the separators and the
  // count of the others.
  const auto fixed = [&](std::size_t shown) {
    std::size_t used = 2 * (shown - 1) + more(shown).size();
    for (std::size_t i = 0; i < shown; ++i) used += figures[i].size();
    return used;
  };
  // A figure says little without its name: as many transfers as fit with at
  // least the start of their names, the others counted at the end.
  constexpr std::size_t least_label = 6;
  std::size_t shown = n;
  for (; shown > 0; --shown) {
    std::size_t used = fixed(shown);
    for (std::size_t i = 0; i < shown; ++i) used += std::min(labels[i].size(), least_label) + 1;
    if (used <= room) break;
  }
  std::vector<std::size_t> width(n, 0);
  if (shown > 0) {
    // What the figures leave goes to the labels (one space after each), the
    // shortest served first, so that a short name is not cut for a long one.
    std::size_t left = room - fixed(shown) - shown;
    std::vector<std::size_t> order(shown);
    for (std::size_t i = 0; i < shown; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return labels[a].size() < labels[b].size(); });
    for (std::size_t k = 0; k < shown; ++k) {
      const std::size_t i = order[k];
      width[i] = std::min(labels[i].size(), left / (shown - k));
      left -= width[i];
    }
  } else {
    // Not even one name fits: figures alone, as many as fit.
    shown = n;
    while (shown > 0 && fixed(shown) > room) --shown;
  }
  std::string line;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) line += "  ";
    const std::string label = cut_text(labels[i], width[i]);
    if (!label.empty()) line += label + ' ';
    line += figures[i];
  }
  line += more(shown);
  if (shown == 0) line.erase(0, 2);
  return line.size() <= room ? line : std::string();
}

}  // namespace voln
