/*
 * Creates one path of each non-regular kind in the given directory and lists them with display
 * names; the bound socket's descriptor stays open until destruction.
 */
#include "support/irregular_files.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace norvalis::testing {

SpecialFiles::SpecialFiles(const std::string& dir) {
  const std::string fifo = dir + "/fifo";
  // EXPECT keeps going after a failure, so the later paths are still created and errno's text is
  // reported.
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::string subdir = dir + "/dir";
  EXPECT_EQ(::mkdir(subdir.c_str(), 0700), 0) << std::strerror(errno);
  const std::string sock = dir + "/sock";
  mSocket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold a terminating zero; strncpy copies at most one byte less than the
  // field.
  EXPECT_LT(sock.size(), sizeof(addr.sun_path));
  std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(::bind(mSocket, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  const std::string link = dir + "/link-to-fifo";
  EXPECT_EQ(::symlink(fifo.c_str(), link.c_str()), 0) << std::strerror(errno);
  mFiles = {{"FIFO", fifo}, {"directory", subdir}, {"socket", sock}, {"device", "/dev/zero"}, {"link to FIFO", link}};
}

SpecialFiles::~SpecialFiles() {
  // A failed socket() leaves -1 here; the created paths are not removed.
  if (mSocket >= 0) ::close(mSocket);
}

}  // namespace norvalis::testing
