#include "storage/output_lock.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "storage/pellam.h"
#include "support/posixpath.h"
#include "support/utility_cache.h"

namespace pellam {

namespace {

// The absolute name of an output: its folder resolved (links included), then its own name.
std::string lock_key(const std::string& path) {
  std::string dir = posixpath::dirname(path);
  if (dir.empty()) dir = ".";
  if (char* real = ::realpath(dir.c_str(), nullptr)) {
    dir = real;
    std::free(real);
  } else {
    dir = posixpath::abspath(dir);
  }
  return posixpath::join(dir, posixpath::basename(path));
}

}  // namespace

OutputLocks::OutputLocks(const std::vector<NamedFile>& outputs) {
  try {
    for (const auto& output : outputs) {
      if (output.path.empty() || Path::is_s3(output.path) || output.path.ends_with('/')) continue;
      struct stat st {};
      if (::stat(output.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) continue;
      const std::string name = "corvalent-output/" + utility::hash_text_xxh128(lock_key(output.path));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // A leading NUL puts the name in the abstract namespace.
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) throw std::runtime_error(std::string("cannot lock the outputs: ") + std::strerror(errno));
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int err = errno;
        ::close(fd);
        // Two options of this run naming one file are refused before this; an address in
        // use is another run's.
        if (err == EADDRINUSE)
          throw OutputInUse(output.label + " " + output.path + " is being written by another run");
        throw std::runtime_error("cannot lock " + output.path + ": " + std::strerror(err));
      }
      sockets_.push_back(fd);
    }
  } catch (...) {
    for (int fd : sockets_) ::close(fd);
    throw;
  }
}

OutputLocks::~OutputLocks() {
  for (int fd : sockets_) ::close(fd);
}

}  // namespace pellam
