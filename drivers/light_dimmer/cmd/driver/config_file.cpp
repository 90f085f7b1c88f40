#include "config_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

namespace cmd {
namespace {

// "<op> <path>: <reason>", the reason in lower case as the rest of the
// system's messages are.
driversdk::Error FileError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::error_code(err, std::generic_category()).message();
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return driversdk::Error(std::string(op) + " " + path + ": " + reason);
}

// Closes the descriptor on every way out.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

driversdk::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return driversdk::Fail(FileError("open", path, errno));
  FdCloser closer{fd};

  std::string content;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return driversdk::Fail(FileError("read", path, errno));
    }
    if (n == 0) return content;
    content.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace cmd
