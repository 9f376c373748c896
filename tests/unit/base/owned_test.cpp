// The file-descriptor owner: exactly one close per descriptor, whichever way ownership moves, and
// a close failure handed to the caller that asks for it.

#include "base/owned.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orvel::base {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openNull() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFd, ClosesOnceWheneverOwnershipMoves) {
  const int first = openNull();
  const int second = openNull();
  {
    UniqueFd a(first);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), first);
    EXPECT_TRUE(isOpen(first));

    UniqueFd c(second);
    c = std::move(b);  // c's own descriptor goes, first moves in
    EXPECT_FALSE(isOpen(second));
    EXPECT_EQ(c.get(), first);
    EXPECT_TRUE(isOpen(first));
  }
  EXPECT_FALSE(isOpen(first));

  const int third = openNull();
  UniqueFd d(third);
  d.reset(openNull());
  EXPECT_FALSE(isOpen(third));
  const int kept = d.release();
  EXPECT_FALSE(d);
  d.reset();
  EXPECT_TRUE(isOpen(kept));
  ::close(kept);
}

TEST(UniqueFd, CloseReportsItsFailureAndForgetsTheDescriptor) {
  const int fd = openNull();
  UniqueFd owner(fd);
  EXPECT_EQ(owner.close(), 0);
  EXPECT_FALSE(owner);
  EXPECT_FALSE(isOpen(fd));

  // Closed behind the owner's back: the owner's close is the one that fails, and says why.
  UniqueFd stale(openNull());
  ::close(stale.get());
  EXPECT_EQ(stale.close(), EBADF);
  EXPECT_FALSE(stale);
  EXPECT_EQ(stale.close(), 0);  // nothing left to close

  EXPECT_FALSE(UniqueFd(-1));
  EXPECT_EQ(UniqueFd(-5).get(), -1);
}

}  // namespace
}  // namespace orvel::base
