#pragma once
// The map requests: image and description up, description and image down. They use the map
// client (no overall time limit, certificates always verified); the image travels between its
// file and the connection without ever being held whole in memory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/changes.hpp"
#include "base/error.hpp"
#include "base/file.hpp"
#include "base/owned.hpp"
#include "models/service.hpp"
#include "net/http.hpp"

namespace orvel::maps {

// Sizes of the image download: bytes gathered per write, and bytes between write-back starts.
inline constexpr size_t kImageWriteBlock = size_t{1} << 20;
inline constexpr uint64_t kImageWritebackStep = uint64_t{8} << 20;

// An image upload ready to go: the request with its credentials, and the open image file whose
// content becomes the form's one file part.
struct ImageUpload {
  net::Request request;
  std::string fieldName;  // "image"
  std::string fileName;   // the last element of the image path
  base::UniqueFd file;
  uint64_t size = 0;
};

// A downloaded image on its way to disk: a temporary file beside the target, created with the
// first bytes, written in large blocks, with write-back started as it grows so that the final
// sync waits for the tail only. The target is replaced by commit() and by nothing else.
class ImageFile {
 public:
  ImageFile(std::string target, base::ChangeList& changes);
  // Failures carry the messages of getImage ("error creating image file - ...",
  // "error writing image file - ...").
  Status add(std::string_view chunk);
  Status commit();

 private:
  Status open();
  Status flush();

  std::string target_;
  base::ChangeList& changes_;
  std::optional<base::StagedFile> file_;
  std::string pending_;
  uint64_t written_ = 0;
  uint64_t writebackFrom_ = 0;
};

// Opens the image (its open error comes back unchanged) and prepares the upload to url.
Result<ImageUpload> createRequest(const std::string& url, const std::string& imagePath,
                                  const std::string& token);

// Uploads the image file as the form part "image".
Status sendImage(const std::string& imagePath, const std::string& token,
                 const models::Service& service);

// Sends the sealed description.
Status sendImageData(const std::string& sealed, const std::string& token,
                     const models::Service& service);

// The sealed description the service holds.
Result<std::string> getMapData(const std::string& token, const models::Service& service);

// Downloads the image into imagePath, replacing an earlier image only once the whole image has
// arrived with status 200.
Status getImage(const std::string& token, const std::string& imagePath,
                const models::Service& service, base::ChangeList& changes);

}  // namespace orvel::maps
