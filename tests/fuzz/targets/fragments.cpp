// Feeding a stream to a reader through a pipe, in fragments.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "fuzz_targets.h"

namespace voln::fuzz {

// The reader runs on the calling thread and a second thread writes, since a pipe holds a limited
// amount and writing a long stream first would block. With no fragments the stream is sent without
// waiting for the reader.
void through_pipe(std::string_view target, std::string_view stream, const std::vector<std::size_t>& fragments,
                  const std::function<void(int fd)>& reader) {
  int fds[2];
  if (pipe(fds) != 0) broken(target, "no pipe");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::size_t offset = 0;
    for (std::size_t k = 0; offset < stream.size() && !done; ++k) {
      std::size_t n = stream.size() - offset;
      // The sizes are used in rotation: 3 and 5 cut ten bytes into 3, 5 and 2. They must not all
      // be 0, or the offset would stand still.
      if (!fragments.empty()) n = std::min(n, fragments[k % fragments.size()]);
      for (std::size_t sent = 0; sent < n;) {
        const ssize_t w = write(fds[1], stream.data() + offset + sent, n - sent);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        sent += static_cast<std::size_t>(w);
      }
      offset += n;
      // The next fragment only once the reader has taken this one, so that
      // each read sees one fragment at most.
      int queued = 1;
      while (!fragments.empty() && !done && ioctl(fds[0], FIONREAD, &queued) == 0 && queued > 0)
        std::this_thread::yield();
    }
    close(fds[1]);
  });
  reader(fds[0]);
  done = true;
  char sink[4096];
  // The reader may stop early with the writer blocked on a full pipe. Draining until end of file
  // lets it finish and close its end, so the join returns.
  while (read(fds[0], sink, sizeof sink) > 0) {
  }
  writer.join();
  close(fds[0]);
}

// Takes the sizes off the front of the input and moves data and size past them. Bytes 2, 4, 70 ask
// for two fragments, of 5 and 7 bytes, and three bytes are consumed.
std::vector<std::size_t> leading_fragments(const std::uint8_t*& data, std::size_t& size) {
  std::vector<std::size_t> fragments;
  if (size == 0) return fragments;
  const std::size_t count = std::min<std::size_t>(data[0] % 8, size - 1);
  for (std::size_t i = 1; i <= count; ++i) fragments.push_back(1 + data[i] % 64);
  data += 1 + count;
  size -= 1 + count;
  return fragments;
}

// The folder is made on the first call and shared by later ones, whatever target they name.
std::string scratch_dir_path(std::string_view target) {
  static const std::string path = [target] {
    const char* dir = std::getenv("TMPDIR");
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/voln-fuzz-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) broken(target, "no scratch folder");
    static std::string removed_at_exit = name;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removed_at_exit, ignored);
    });
    return name;
  }();
  return path;
}

}  // namespace voln::fuzz
