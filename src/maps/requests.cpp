/*
 * Moves the map image and its sealed description between the disk and the service. For an upload,
 * createRequest opens and measures the image and sendImage streams it from that descriptor. For a
 * download, getImage feeds each chunk to an ImageFile, which gathers chunks into blocks, writes
 * them to a staged file and puts that file in the target's place only in commit. The four requests
 * carry the setup token, and any status but 200 becomes an error.
 */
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
#include "base/progress.hpp"
#include "base/text.hpp"
#include "models/constants.hpp"

namespace orvel::maps {

// Creates nothing on disk. The change list is held by reference and must outlive this object.
ImageFile::ImageFile(std::string target, base::ChangeList& changes)
    : target_(std::move(target)), changes_(changes) {}

// Called by add or commit when file_ is still empty, so a download that brings no bytes and is
// never committed stages no file.
Status ImageFile::open() {
  auto created = changes_.stage(target_, 0666);
  if (!created) return Error::wrap("error creating image file", created.error());
  file_.emplace(std::move(*created));
  // Before an append, pending_ holds less than one block, so with chunks of up to 1 MiB two blocks
  // of room are enough and the buffer need not grow.
  pending_.reserve(kImageWriteBlock * 2);
  return ok();
}

// Gathers small chunks into large writes. With chunks of 400000 bytes, two make 800000 and wait;
// the third makes 1200000, which passes 1048576, and flush writes all of it.
Status ImageFile::add(std::string_view chunk) {
  if (!file_) {
    if (auto st = open(); !st) return st;
  }
  pending_.append(chunk);
  return pending_.size() >= kImageWriteBlock ? flush() : ok();
}

// Needs file_ to be set, which both callers see to. The counters move only after a successful
// write, so written_ counts just the bytes handed to the file.
Status ImageFile::flush() {
  if (auto st = file_->write(pending_); !st) {
    return Error::wrap("error writing image file", st.error());
  }
  written_ += pending_.size();
  pending_.clear();
  // With flushes of exactly 1 MiB, the eighth starts write-back for bytes 0 to 8 MiB and the
  // sixteenth for 8 to 16 MiB. Less than a step may remain for the final sync.
  if (written_ - writebackFrom_ >= kImageWritebackStep) {
    // Only starts the write-back; a failure shows at the final sync, which waits for it.
    ::sync_file_range(file_->fd(), static_cast<off_t>(writebackFrom_),
                      static_cast<off_t>(written_ - writebackFrom_), SYNC_FILE_RANGE_WRITE);
    writebackFrom_ = written_;
  }
  return ok();
}

// To be called once, after the last add: the tail shorter than a block is still in pending_ and
// reaches the file only here.
Status ImageFile::commit() {
  // An empty image still replaces the old one.
  if (!file_) {
    if (auto st = open(); !st) return st;
  }
  if (!pending_.empty()) {
    if (auto st = flush(); !st) return st;
  }
  // The change list returns a failure or nothing, so a true value is the error case. Its stage
  // decides which of the two messages is given.
  if (auto failure = changes_.commit(*file_)) {
    return Error::wrap(failure->stage == base::WriteStage::Open ? "error creating image file"
                                                                : "error writing image file",
                       failure->cause);
  }
  return ok();
}

// Type and size are taken from the open descriptor rather than the path, so they describe the very
// file that will be sent, even if the path is replaced meanwhile.
Result<ImageUpload> createRequest(const std::string& url, const std::string& imagePath,
                                  const std::string& token) {
  // O_CLOEXEC keeps the descriptor from programs this process may start.
  base::UniqueFd file(::open(imagePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return base::systemError("open", imagePath, errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return base::systemError("stat", imagePath, errno);
  // A directory opens, but there is nothing to copy from it.
  if (S_ISDIR(st.st_mode)) return base::systemError("read", imagePath, EISDIR);
  // The part's length is announced before its content, so it must be known up front.
  if (!S_ISREG(st.st_mode)) return Error("read " + imagePath + ": not a regular file");

  ImageUpload upload;
  upload.request = models::ServiceRequest({}, "POST", url, models::Credential::setupToken(token));
  upload.fieldName = "image";
  // Only the last path element is sent: /maps/hall.pgm goes out as hall.pgm.
  upload.fileName = base::baseName(imagePath);
  // The upload now owns the descriptor and closes it when destroyed, so it must live until the
  // transfer has ended.
  upload.file = std::move(file);
  upload.size = static_cast<uint64_t>(st.st_size);
  return upload;
}

Status sendImage(const std::string& imagePath, const std::string& token,
                 const models::Service& service) {
  auto upload = createRequest(service.host() + "/t/upload/", imagePath, token);
  if (!upload) return upload.error();
  // Cleared by its destructor on every way out but success.
  base::TransferProgress progress(upload->fileName, upload->size);
  // The descriptor is only lent to uploadFile; upload keeps it open for the whole call.
  auto response =
      net::uploadFile(upload->request, net::ClientKind::Map, upload->fieldName, upload->fileName,
                      upload->file.get(), upload->size,
                      [&](uint64_t done, uint64_t total) { progress.update(done, total); });
  if (!response) return response.error();
  switch (response->status) {
    case 200:
      progress.finish();
      return ok();
    case 401:
      return Error("cannot authenticate PIN");
    default:
      return Error("something went wrong uploading the image. Got status: " +
                   std::to_string(response->status));
  }
}

// Must follow a successful sendImage, as up does, since it describes the image sent there.
Status sendImageData(const std::string& sealed, const std::string& token,
                     const models::Service& service) {
  net::Request request = service.request(
      "PATCH", "/t/details/", models::Credential::setupToken(token),
      {{"Content-Type", "text/plain"}, {"User-Agent", std::string(models::kPlaceholderUserAgent)}});
  request.body = sealed;
  auto response = net::send(request, net::ClientKind::Map);
  if (!response) return response.error();
  if (response->status != 200) {
    // A body that broke off still says what the service objected to.
    return Error("cannot upload new data, got status: " + std::to_string(response->status) +
                 ". Data: " + response->body);
  }
  return ok();
}

Result<std::string> getMapData(const std::string& token, const models::Service& service) {
  const net::Request request =
      service.request("GET", "/t/details/", models::Credential::setupToken(token));
  auto response = net::send(request, net::ClientKind::Map);
  if (!response) return response.error();
  if (response->status != 200) {
    // The service's answer is shown here and not carried in the error. It is escaped because it
    // could hold control characters that the terminal would act on.
    base::printLine(base::escapeForTerminal(response->body));
    return Error("something went wrong");
  }
  // A body that broke off fails to open as an envelope; that is where it is reported.
  return std::move(response->body);
}

// The target is replaced only at the very end. Each earlier return leaves without commit, so the
// previous image stays in place.
Status getImage(const std::string& token, const std::string& imagePath,
                const models::Service& service, base::ChangeList& changes) {
  const net::Request request =
      service.request("GET", "/t/gen.pgm", models::Credential::setupToken(token));
  ImageFile file(imagePath, changes);
  // Keeps a disk failure apart from a transport failure, so that the checks below can report it
  // with its own message.
  std::optional<Error> fileError;
  auto onChunk = [&](std::string_view chunk) -> Status {
    Status st = file.add(chunk);
    if (!st) fileError = st.error();
    return st;
  };
  // Cleared by its destructor on every way out but success.
  base::TransferProgress progress(base::baseName(imagePath), 0);
  auto response =
      net::sendStreaming(request, net::ClientKind::Map, onChunk,
                         [&](uint64_t done, uint64_t total) { progress.update(done, total); });
  if (!response) return Error::wrap("error executing request", response.error());
  if (response->status != 200) {
    return Error("something went wrong downloading the image. Got status: " + response->statusText);
  }
  // Looked at before bodyError, so a full disk is not reported as a failed request when both are
  // set.
  if (fileError) return *fileError;
  // The body broke off (a stall, a cut connection): the request failed, not the file.
  if (response->bodyError) return Error::wrap("error executing request", *response->bodyError);
  // Reached only with status 200, a complete body and no failed write. The progress counts as
  // finished only after the file is in place.
  if (Status committed = file.commit(); !committed) return committed;
  progress.finish();
  return ok();
}

}  // namespace orvel::maps
