// File uploads: one multipart part with the file's exact bytes, resent or dropped on a redirect,
// a file shorter than announced fails, and a large file is streamed rather than held in memory.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "net/http.hpp"
#include "support/fake_service.hpp"
#include "support/process.hpp"

namespace orvel::net {
namespace {

using orvel::testing::FakeService;
using orvel::testing::Scripted;
using orvel::testing::TempDir;
using ::testing::StartsWith;

class UploadTest : public ::testing::Test {
 protected:
  // Opens a file with the given content for reading.
  int openWith(const std::string& content) {
    std::string path = dir_ / "floor1.pgm";
    orvel::testing::writeText(path, content);
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    return fd_;
  }
  ~UploadTest() override {
    if (fd_ >= 0) close(fd_);
  }
  TempDir dir_;
  int fd_ = -1;
};

TEST_F(UploadTest, OneFilePartWithExactBytes) {
  std::string content = "P5\n2 2\n255\n";
  content += std::string("\0\xff\r\n--", 6);
  for (int i = 0; i < 1000; ++i) content += static_cast<char>(i);
  int fd = openWith(content);

  FakeService service;
  service.on("POST", "/t/upload/", Scripted{200, "stored"});
  Request request{"POST",
                  service.url() + "/t/upload/",
                  {{"X-Orvel-Setup-Token", "tok"}, {"Content-Type", "text/plain"}},
                  "ignored"};
  auto response = uploadFile(request, ClientKind::Map, "image", "floor1.pgm", fd, content.size());
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->body, "stored");

  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("X-Orvel-Setup-Token"), "tok");
  EXPECT_EQ(seen[0].headerCount("Content-Type"), 1u);
  EXPECT_THAT(seen[0].header("Content-Type"), StartsWith("multipart/form-data; boundary="));
  EXPECT_TRUE(seen[0].hasHeader("Content-Length"));
  EXPECT_FALSE(seen[0].hasHeader("User-Agent"));
  EXPECT_FALSE(seen[0].hasHeader("Expect"));
  ASSERT_EQ(seen[0].parts.size(), 1u);
  EXPECT_EQ(seen[0].parts[0].name, "image");
  EXPECT_EQ(seen[0].parts[0].filename, "floor1.pgm");
  EXPECT_EQ(seen[0].parts[0].contentType, "application/octet-stream");
  EXPECT_TRUE(seen[0].parts[0].content == content);
}

TEST_F(UploadTest, RedirectResendsTheFileOrDropsIt) {
  const std::string content = "P5 some image bytes";
  int fd = openWith(content);
  FakeService service;
  service.on("POST", "/t/upload/", Scripted{307, "", {{"Location", "/t/upload/v2"}}});
  service.on("POST", "/t/upload/v2", Scripted{303, "", {{"Location", "/t/done"}}});
  service.on("GET", "/t/done", Scripted{200, "thanks"});

  Request request{"POST", service.url() + "/t/upload/", {{"Content-Type", "text/plain"}}, ""};
  auto response = uploadFile(request, ClientKind::Map, "image", "f.pgm", fd, content.size());
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->body, "thanks");
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 3u);
  ASSERT_EQ(seen[1].parts.size(), 1u);
  EXPECT_EQ(seen[1].parts[0].content, content);
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_FALSE(seen[2].hasHeader("Content-Type"));
}

TEST_F(UploadTest, FileShorterThanAnnouncedFails) {
  int fd = openWith("short");
  FakeService service;
  auto response = uploadFile(Request{"POST", service.url() + "/t/upload/", {}, ""}, ClientKind::Map,
                             "image", "f.pgm", fd, 100);
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().message(),
              StartsWith("Post \"" + service.url() + "/t/upload/\": read file"));
}

// Reads everything from fd until its writer closes it.
std::string readAll(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// The upload runs in a child, forked before the service starts its threads (a child of a threaded
// process may deadlock), that learns the address through a pipe. Its peak resident memory comes
// from getrusage, which works wherever the test runs: before the upload from the child itself,
// after it from wait4.
TEST_F(UploadTest, LargeFileIsNotHeldInMemory) {
  const uint64_t size = 64ull << 20;
  std::string path = dir_ / "big.pgm";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  fd_ = fd;
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);

  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
  std::fflush(stdout);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(toChild[1]);
    close(fromChild[0]);
    const std::string url = readAll(toChild[0]);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    auto response = uploadFile(Request{"POST", url + "/t/upload/", {}, ""}, ClientKind::Map,
                               "image", "big.pgm", fd, size);
    const std::string report =
        std::to_string(before.ru_maxrss) + " " +
        (response.ok() ? std::to_string(response->status) : response.error().message());
    const bool sent =
        write(fromChild[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    _exit(sent ? 0 : 1);
  }
  close(toChild[0]);
  close(fromChild[1]);

  FakeService service;
  service.setBodyLimit(0);
  service.on("POST", "/t/upload/", Scripted{200, "stored"});
  const std::string url = service.url();
  EXPECT_EQ(write(toChild[1], url.data(), url.size()), static_cast<ssize_t>(url.size()));
  close(toChild[1]);
  const std::string report = readAll(fromChild[0]);
  close(fromChild[0]);
  int status = 0;
  rusage after{};
  ASSERT_EQ(wait4(pid, &status, 0, &after), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

  const size_t space = report.find(' ');
  ASSERT_NE(space, std::string::npos) << report;
  EXPECT_EQ(report.substr(space + 1), "200") << "the upload failed";
  const long beforeKib = std::stol(report.substr(0, space));
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bodySize, size);
  EXPECT_GT(after.ru_maxrss, 0);
  EXPECT_LT(after.ru_maxrss - beforeKib, 24 * 1024)
      << "peak grew by " << (after.ru_maxrss - beforeKib) << " KiB";
}

}  // namespace
}  // namespace orvel::net
