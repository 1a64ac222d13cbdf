#pragma once
// A TUN device for tests and benchmarks: the kernel's own TCP/IP as a device whose packets
// a test reads and writes.

#include <fcntl.h>
#include <net/if.h>  // before the kernel's if.h, so either may be included later
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <system_error>

#include "test_support/temporary_folder.hpp"

namespace test_support {

// The TUN clone device. A container may lack /dev/net/tun while its kernel has TUN: then,
// as root, a node of the same device number in a private temporary folder opens it, and
// the node is removed again at once.
inline int open_tun_clone_device() {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0 || errno != ENOENT) return fd;
  int opened = -1;
  int error = ENOENT;
  {
    auto folder = test_support::TemporaryFolder::create("tun-node-");
    if (!folder) {
      errno = ENOENT;
      return -1;
    }
    const std::string node = *folder / "tun";
    if (::mknod(node.c_str(), S_IFCHR | 0600, ::makedev(10, 200)) == 0) {
      opened = ::open(node.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
      if (opened < 0) error = errno;
      ::unlink(node.c_str());
    }
  }  // the folder goes before errno is set: removing it may touch errno
  if (opened < 0) errno = error;
  return opened;
}

// Opens the TUN clone device as an IP device without packet information.
inline std::expected<int, std::error_code> open_tun(const std::string& name) {
  const int fd = open_tun_clone_device();
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(std::error_code(error, std::system_category()));
  }
  return fd;
}

}  // namespace test_support
