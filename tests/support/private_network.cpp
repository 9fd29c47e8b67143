#include "private_network.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace testing_support {
namespace {

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// The replacement files live in a folder that only this mount namespace sees once mounted over.
std::string bindText(const std::string& dir, const char* name, std::string_view text, const char* target) {
  std::string path = dir + "/" + name;
  std::ofstream(path) << text;
  if (::mount(path.c_str(), target, nullptr, MS_BIND, nullptr) != 0) return failure(std::string("bind ") + target);
  return {};
}

}  // namespace

std::string enterPrivateNetwork(std::string_view hosts, std::string_view resolvConf) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return failure("unshare");
  // Mounts made here must not reach the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("make mounts private");
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && ((request.ifr_flags |= IFF_UP), ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  std::string why = up ? "" : failure("loopback up");
  ::close(fd);
  if (!why.empty()) return why;
  char pattern[] = "/tmp/corvane-netns-XXXXXX";
  if (!::mkdtemp(pattern)) return failure("mkdtemp");
  std::string dir = pattern;
  // A tmpfs of this namespace's own holds the files, so nothing is left behind on the machine.
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) return failure("tmpfs");
  if (why = bindText(dir, "hosts", hosts, "/etc/hosts"); !why.empty()) return why;
  if (why = bindText(dir, "resolv.conf", resolvConf, "/etc/resolv.conf"); !why.empty()) return why;
  // The bind mounts keep their files; the tmpfs and the empty folder can go.
  ::umount2(dir.c_str(), MNT_DETACH);
  ::rmdir(dir.c_str());
  return {};
}

}  // namespace testing_support
