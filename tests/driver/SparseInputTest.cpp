// SparseInput::open takes regular files only and refuses every other kind
// at once, naming it, without waiting (a FIFO with no writer would block an
// open without O_NONBLOCK for ever).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "driver/input/SparseInput.h"
#include "tests/support/TempDirTest.h"

namespace {

class InputKinds : public TempDirTest {
 protected:
  void TearDown() override {
    TempDirTest::TearDown();
    if (socket_ >= 0) close(socket_);
  }

  int socket_ = -1;
};

TEST_F(InputKinds, RefusesEveryKindButARegularFileAtOnce) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string socketPath = dir_ + "/socket";
  socket_ = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socket_, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string file = dir_ + "/file";
  int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  close(fd);
  const std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);

  const struct {
    std::string path;
    std::string error;  // empty: opens
  } cases[] = {
      {fifo, fifo + ": input is not a regular file (a FIFO)"},
      {link, link + ": input is not a regular file (a FIFO)"},  // the link's target counts
      {socketPath, socketPath + ": input is not a regular file (a socket)"},
      {"/dev/null", "/dev/null: input is not a regular file (a character device)"},
      {dir_, dir_ + ": input is a directory, not a file"},
      {dir_ + "/missing", dir_ + "/missing: cannot open input: No such file or directory"},
      {file, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    SparseInput input;
    const bool opened = input.open(c.path);
    EXPECT_EQ(opened, c.error.empty());
    EXPECT_EQ(input.error(), c.error);
    if (!opened) continue;
    EXPECT_EQ(input.size(), 3u);
    // Reads block as usual: O_NONBLOCK was only for the open.
    EXPECT_EQ(fcntl(input.fd(), F_GETFL) & O_NONBLOCK, 0);
    char bytes[3];
    EXPECT_TRUE(input.readAt(bytes, 3, 0));
  }
}

}  // namespace
