#include "log/log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "util/files.h"
#include "util/memory.h"

namespace voln {

namespace {

// Not chosen yet, writing to `log_stream`, or discarding everything.
enum class log_state { unset, writing, silenced };

constexpr std::size_t saved_headroom = 32768;
constexpr std::size_t saved_smallest = 32;
// Past this the saved copy stops growing: a long terminal run must not hold
// its whole log in memory.
constexpr std::size_t saved_limit = 10485759;

// The copy of everything written to the terminal, replayed into the file the
// log moves to. It grows by doubling ahead of a headroom, and the limit is
// judged on what it has grown to, not on the text it holds.
struct saved_text {
  struct freer {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, freer> data;
  std::size_t used = 0;  // bytes of text
  std::size_t size = 0;  // bytes reserved by the growth rule

  std::string_view text() const { return {data.get(), used}; }

  void release() {
    data.reset();
    used = 0;
    size = 0;
  }

  void append(std::string_view more) {
    std::size_t needed = used + saved_headroom;
    // A message longer than the headroom grows the buffer to fit it.
    needed = std::max(needed, used + more.size() + 1);
    std::size_t grown = size;
    while (grown < needed) grown = std::max(grown * 2, saved_smallest);
    if (grown != size) {
      // realloc moves a large block by remapping its pages: a long run on a
      // terminal does not copy its whole log at each doubling.
      data.reset(static_cast<char*>(xrealloc(data.release(), grown)));
      size = grown;
    }
    if (more.empty()) return;
    std::memcpy(data.get() + used, more.data(), more.size());
    used += more.size();
  }
};

log_state state = log_state::unset;
std::FILE* log_stream = nullptr;
bool stream_is_ours = false;  // opened here, so closed here
bool save_log = false;
bool debug_on = false;
verbosity run_verbosity = verbosity::verbose;
// Per thread: a worker's dots never hold another worker's messages.
thread_local bool flush_held = false;
// The block the calling thread gathers, or null when it writes at once.
thread_local std::string* gathering = nullptr;
// One writer at a time: the stream, the saved copy and the terminal's state
// are shared by every thread of the run. Recursive, since a log move writes
// its replay through the same path.
std::recursive_mutex log_mutex;
saved_text saved_log;
// The log writes to the terminal it was opened on.
bool on_terminal = false;
// A line drawn with log_draw_on_terminal awaits its end.
bool terminal_line_open = false;
int terminal_columns = 0;   // 0: not read yet
bool columns_fixed = false;  // set by a test, never read from the terminal
std::atomic<int> resize_pending{0};

static_assert(std::atomic<const char*>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "the requests must be safe to store from a handler");
std::atomic<int> redirect_pending{0};
std::atomic<const char*> redirect_message{nullptr};

// What a handler that ends the run needs of the log: the descriptor of the
// log file (-1 while the log writes to standard output), and whether the
// last text written left its line open.
std::atomic<int> file_descriptor{-1};
std::atomic<bool> line_open{false};

void set_file_stream(std::FILE* stream) {
  log_stream = stream;
  stream_is_ours = true;
  file_descriptor.store(::fileno(stream));
}

void drop_stream() {
  // A handler must not write to the descriptor once it is closed.
  file_descriptor.store(-1);
  if (state == log_state::writing && log_stream) {
    if (stream_is_ours)
      std::fclose(log_stream);
    else
      std::fflush(log_stream);
  }
  log_stream = nullptr;
  stream_is_ours = false;
}

// Writes past any block being gathered: what must reach the stream now.
void emit_text(std::string_view text) {
  std::lock_guard lock(log_mutex);
  if (state == log_state::silenced) return;
  if (state == log_state::unset) {
    log_stream = stdout;
    stream_is_ours = false;
    state = log_state::writing;
  }
  if (!text.empty()) {
    std::fwrite(text.data(), 1, text.size(), log_stream);
    line_open.store(text.back() != '\n');
  }
  if (!flush_held) std::fflush(log_stream);
  terminal_line_open = false;
  if (save_log && saved_log.size <= saved_limit) saved_log.append(text);
}

void write_text(std::string_view text) {
  if (gathering)
    gathering->append(text);
  else
    emit_text(text);
}

// `line_end` puts a "\n" before the message, in the same write.
void write_formatted(const char* format, va_list args, bool line_end = false) {
  // Most messages are short: format them without touching the heap, which
  // also keeps the out-of-memory report working.
  char small[1024];
  const std::size_t skip = line_end ? 1 : 0;
  small[0] = '\n';
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(small + skip, sizeof small - skip, format, measure);
  va_end(measure);
  if (length < 0) return;
  const std::size_t total = static_cast<std::size_t>(length) + skip;
  if (total < sizeof small) {
    write_text(std::string_view(small, total));
    return;
  }
  std::string large(total, '\n');
  std::vsnprintf(large.data() + skip, large.size() - skip + 1, format, args);
  write_text(large);
}

// `message` carries one "%s" for the name; it is filled in by hand so that
// the text is never used as a format of its own.
void print_with_name(std::FILE* stream, const char* message, const std::string& name) {
  std::string text;
  bool name_done = false;
  for (const char* p = message; *p; ++p) {
    if (p[0] == '%' && p[1] == '%') {
      text += '%';
      ++p;
    } else if (p[0] == '%' && p[1] == 's' && !name_done) {
      text += name;
      name_done = true;
      ++p;
    } else {
      text += *p;
    }
  }
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void log_printf(const char* format, ...) {
  log_poll_redirect();
  va_list args;
  va_start(args, format);
  write_formatted(format, args);
  va_end(args);
}

void log_debug(const char* format, ...) {
  log_poll_redirect();
  if (!debug_on) return;
  va_list args;
  va_start(args, format);
  write_formatted(format, args);
  va_end(args);
}

bool log_wants(log_kind kind) {
  switch (kind) {
    case log_kind::always: return true;
    case log_kind::error:
    case log_kind::error_after_progress: return run_verbosity != verbosity::quiet;
    case log_kind::detail: return run_verbosity == verbosity::verbose;
    case log_kind::terse: return run_verbosity == verbosity::terse;
  }
  return true;
}

void log_message(log_kind kind, const char* format, ...) {
  log_poll_redirect();
  if (!log_wants(kind)) return;
  va_list args;
  va_start(args, format);
  write_formatted(format, args, kind == log_kind::error_after_progress && run_verbosity == verbosity::verbose);
  va_end(args);
}

void log_set_verbosity(verbosity level) { run_verbosity = level; }

verbosity log_verbosity() { return run_verbosity; }

void log_set_debug(bool on) { debug_on = on; }

bool log_debug_enabled() { return debug_on; }

log_flush_hold::log_flush_hold() : previous_(flush_held) { flush_held = true; }

log_flush_hold::~log_flush_hold() { flush_held = previous_; }

bool log_flush_is_held() { return flush_held; }

bool log_open(const char* file, bool append) {
  std::lock_guard lock(log_mutex);
  if (file) {
    std::FILE* stream = std::fopen(file, append ? "a" : "w");
    if (!stream) {
      std::fprintf(stderr, "%s: %s\n", file, std::strerror(errno));
      return false;
    }
    drop_stream();
    set_file_stream(stream);
    state = log_state::writing;
    on_terminal = false;
    line_open.store(false);
    return true;
  }
  drop_stream();
  log_stream = stdout;
  stream_is_ours = false;
  state = log_state::writing;
  save_log = ::isatty(STDOUT_FILENO) != 0;
  on_terminal = save_log;
  terminal_columns = 0;
  return true;
}

void log_finish() {
  std::lock_guard lock(log_mutex);
  // A signal that came after the last message still moves the log.
  log_poll_redirect();
  // Standard output is left open: the output document may share it and
  // is closed by its owner.
  drop_stream();
  if (state == log_state::writing) state = log_state::unset;
  save_log = false;
  on_terminal = false;
  columns_fixed = false;
  terminal_line_open = false;
  saved_log.release();
}

void log_replay_saved() {
  std::lock_guard lock(log_mutex);
  save_log = false;
  const saved_text replayed = std::move(saved_log);
  saved_log.release();
  emit_text(replayed.text());
}

void log_redirect(const char* message) {
  std::lock_guard lock(log_mutex);
  if (!save_log) return;
  // A line redrawn in place ends before the notice, which then stands alone.
  if (on_terminal && terminal_line_open && state == log_state::writing) {
    std::fputc('\n', log_stream);
    std::fflush(log_stream);
  }
  terminal_line_open = false;
  on_terminal = false;
  std::string name = numbered_name("voln-log");
  // The name was free a moment ago; refuse to write through anything that
  // appeared there since.
  std::FILE* stream = nullptr;
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  int error = errno;
  if (fd >= 0) {
    stream = ::fdopen(fd, "w");
    if (!stream) {
      error = errno;
      ::close(fd);
    }
  }
  drop_stream();
  line_open.store(false);
  if (stream) {
    set_file_stream(stream);
    state = log_state::writing;
  } else {
    std::fprintf(stdout, "voln: %s: %s\n", name.c_str(), std::strerror(error));
    std::fflush(stdout);
    state = log_state::silenced;
  }
  print_with_name(stdout, message, name);
  log_replay_saved();
}

void log_request_redirect(const char* message) {
  redirect_message.store(message, std::memory_order_relaxed);
  redirect_pending.store(1);
}

void log_poll_redirect() {
  if (redirect_pending.exchange(0) == 0) return;
  std::lock_guard lock(log_mutex);
  if (const char* message = redirect_message.load(std::memory_order_relaxed)) log_redirect(message);
}

void log_write_at_termination(std::string_view text) {
  const int fd = file_descriptor.load();
  if (fd < 0) return;
  const int saved_errno = errno;
  // write_fully calls write() alone: safe in a signal handler. A failed
  // write leaves nothing to do but go on ending.
  if (line_open.load()) (void)write_fully(fd, "\n");
  (void)write_fully(fd, text);
  errno = saved_errno;
}

bool log_on_terminal() {
  std::lock_guard lock(log_mutex);
  return on_terminal && state == log_state::writing;
}

int log_terminal_columns() {
  std::lock_guard lock(log_mutex);
  if (!log_on_terminal()) return 0;
  if (columns_fixed) return terminal_columns;
  if (resize_pending || terminal_columns == 0) {
    resize_pending.store(0);
    winsize size{};
    const int fd = ::fileno(log_stream);
    // A terminal that tells no width is taken as the classic 80 columns.
    terminal_columns = fd >= 0 && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
  }
  return terminal_columns;
}

void log_note_terminal_resize() { resize_pending.store(1); }

bool log_draw_on_terminal(std::string_view text) {
  log_poll_redirect();
  std::lock_guard lock(log_mutex);
  if (!log_on_terminal()) return false;
  std::fwrite(text.data(), 1, text.size(), log_stream);
  std::fflush(log_stream);
  terminal_line_open = true;
  return true;
}

void log_set_terminal(int columns) {
  std::lock_guard lock(log_mutex);
  on_terminal = columns > 0;
  columns_fixed = columns > 0;
  terminal_columns = columns;
}

std::string_view log_saved_text() {
  std::lock_guard lock(log_mutex);
  return saved_log.text();
}

log_block::log_block() : previous_(gathering) { gathering = &text_; }

log_block::~log_block() {
  gathering = previous_;
  if (text_.empty()) return;
  if (previous_) {
    previous_->append(text_);
    return;
  }
  // A pending log move goes first, so that the block lands in the new file.
  log_poll_redirect();
  std::lock_guard lock(log_mutex);
  // A status line redrawn in place is wiped first; the block starts at the
  // left margin and the line is drawn again below it.
  if (terminal_line_open && on_terminal && state == log_state::writing && log_stream) {
    std::string blank = "\r";
    blank.append(static_cast<std::size_t>(std::max(terminal_columns - 1, 0)), ' ');
    blank += '\r';
    std::fwrite(blank.data(), 1, blank.size(), log_stream);
  }
  emit_text(text_);
}

void log_set_saving(bool on) {
  std::lock_guard lock(log_mutex);
  save_log = on;
}

}  // namespace voln
