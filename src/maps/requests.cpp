#include "maps/requests.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/console.hpp"
#include "base/file.hpp"
#include "base/path.hpp"
#include "models/constants.hpp"

namespace orvel::maps {

namespace {

constexpr const char* kTokenHeader = "X-Orvel-Setup-Token";

std::string serviceUrl(const models::RunParams& params, std::string_view path) {
  return models::GetOrvelHost(params.Site) + std::string(path);
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ImageUpload> createRequest(const std::string& url, const std::string& imagePath,
                                  const std::string& token) {
  const int fd = ::open(imagePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::systemError("open", imagePath, errno);
  FileHandle file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::systemError("stat", imagePath, errno);
  // A directory opens, but there is nothing to copy from it.
  if (S_ISDIR(st.st_mode)) return base::systemError("read", imagePath, EISDIR);
  // The part's length is announced before its content, so it must be known up front.
  if (!S_ISREG(st.st_mode)) return Error("read " + imagePath + ": not a regular file");

  ImageUpload upload;
  upload.request.method = "POST";
  upload.request.url = url;
  upload.request.headers = {{kTokenHeader, token}};
  upload.fieldName = "image";
  upload.fileName = base::baseName(imagePath);
  upload.file = std::move(file);
  upload.size = static_cast<uint64_t>(st.st_size);
  return upload;
}

Status sendImage(const std::string& imagePath, const std::string& token,
                 const models::RunParams& params) {
  auto upload = createRequest(serviceUrl(params, "/t/upload/"), imagePath, token);
  if (!upload) return upload.error();
  auto response = net::uploadFile(upload->request, net::ClientKind::Map, upload->fieldName,
                                  upload->fileName, upload->file.get(), upload->size);
  if (!response) return response.error();
  switch (response->status) {
    case 200:
      return ok();
    case 401:
      return Error("cannot authenticate PIN");
    default:
      return Error("something went wrong uploading the image. Got status: " +
                   std::to_string(response->status));
  }
}

Status sendImageData(const std::string& sealed, const std::string& token,
                     const models::RunParams& params) {
  net::Request request{
      .method = "PATCH",
      .url = serviceUrl(params, "/t/details/"),
      .headers = {{kTokenHeader, token},
                  {"Content-Type", "text/plain"},
                  {"User-Agent", std::string(models::kPlaceholderUserAgent)}},
      .body = sealed,
  };
  auto response = net::send(request, net::ClientKind::Map);
  if (!response) return response.error();
  if (response->status != 200) {
    // A body that broke off still says what the service objected to.
    return Error("cannot upload new data, got status: " + std::to_string(response->status) +
                 ". Data: " + response->body);
  }
  return ok();
}

Result<std::string> getMapData(const std::string& token, const models::RunParams& params) {
  net::Request request{
      .method = "GET",
      .url = serviceUrl(params, "/t/details/"),
      .headers = {{kTokenHeader, token}},
  };
  auto response = net::send(request, net::ClientKind::Map);
  if (!response) return response.error();
  if (response->status != 200) {
    base::printLine(response->body);
    return Error("something went wrong");
  }
  // A body that broke off fails to open as an envelope; that is where it is reported.
  return std::move(response->body);
}

Status getImage(const std::string& token, const std::string& imagePath,
                const models::RunParams& params) {
  net::Request request{
      .method = "GET",
      .url = serviceUrl(params, "/t/gen.pgm"),
      .headers = {{kTokenHeader, token}},
  };
  // The image goes into a temporary file beside the old one, created when the first bytes of a
  // 200 answer arrive; the old image is replaced only once the whole body is on disk.
  std::optional<base::AtomicFile> file;
  std::optional<Error> fileError;
  auto openFile = [&]() -> Status {
    auto created = base::AtomicFile::create(imagePath, 0666);
    if (!created) {
      fileError = Error::wrap("error creating image file", created.error());
      return *fileError;
    }
    file.emplace(std::move(*created));
    return ok();
  };
  auto onChunk = [&](std::string_view chunk) -> Status {
    if (!file) {
      if (auto st = openFile(); !st) return st;
    }
    if (auto st = file->write(chunk); !st) {
      fileError = Error::wrap("error writing image file", st.error());
      return *fileError;
    }
    return ok();
  };
  auto response = net::sendStreaming(request, net::ClientKind::Map, onChunk);
  if (!response) return Error::wrap("error executing request", response.error());
  if (response->status != 200) {
    return Error("something went wrong downloading the image. Got status: " + response->statusText);
  }
  if (fileError) return *fileError;
  if (response->bodyError) return Error::wrap("error writing image file", *response->bodyError);
  // An empty image still replaces the old one.
  if (!file) {
    if (auto st = openFile(); !st) return st;
  }
  if (auto failure = file->commit()) {
    return Error::wrap(failure->stage == base::WriteStage::Open ? "error creating image file"
                                                                : "error writing image file",
                       failure->cause);
  }
  return ok();
}

}  // namespace orvel::maps
