// The enrolment as stored on this machine: the record file and its key pair.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/text.hpp"
#include "doctor/check.hpp"
#include "models/keys.hpp"
#include "models/system.hpp"

namespace orvel::doctor {
namespace {

constexpr const char* kEnrol = "enrol this machine: orvel init -pin <PIN from Orvel FMS>";
constexpr const char* kEnrolAgainForKeys =
    "enrol this machine again (orvel init -pin <PIN from Orvel FMS>); the service then issues a "
    "new record and key pair";

}  // namespace

// Fills context.record, which checkKeys dereferences without a test. The cases run from no home
// directory, through a missing or unusable file, to one that loads, so each gets the hint that
// fits it.
Finding checkRecord(Context& context) {
  if (context.home.empty()) {
    return Finding::failed("the current user's home directory is unknown",
                           "check the user database: getent passwd $(id -u)");
  }
  const std::string path = models::systemFilePath(context.home);
  // Followed through a symbolic link, as the commands read it.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file means "not enrolled". Any other error, such as a directory that may not
    // be searched, points to permissions, and enrolling would not help there.
    if (errno == ENOENT)
      return Finding::failed("not enrolled: " + path + " does not exist", kEnrol);
    return Finding::failed(
        path + ": " + std::strerror(errno),
        "check the permissions of " + base::shellQuote(context.home + "/.orvel"));
  }
  // A directory, device or FIFO is stopped here, as is a file over the size limit. The cast is
  // needed because st_size is signed and the limit is compared as unsigned.
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > models::kMaxSystemFileBytes) {
    // The commands' own message, without reading what is there.
    auto loaded = models::readSystemFile(path);
    // The file can change between stat and this read, so a read that succeeds still ends as a
    // failure, with a message of its own.
    return Finding::failed(loaded ? path + " cannot be read" : loaded.error().message(),
                           "move it away and " + std::string(kEnrol));
  }
  // The effective uid is compared, since that is the one the system uses for file access.
  if (st.st_uid != ::geteuid()) {
    return Finding::failed(path + " belongs to uid " + std::to_string(st.st_uid) +
                               ", not to the user running orvel (uid " +
                               std::to_string(::geteuid()) + ")",
                           "run orvel as the user who enrolled, or chown that file to this user");
  }
  auto loaded = models::readSystemFile(path);
  if (!loaded) return Finding::failed(loaded.error().message(), kEnrolAgainForKeys);
  // Stored before the mode is judged, so a file with loose permissions still hands its record on:
  // a warning does not stop the checks that need this one.
  context.record = *loaded;
  const std::string mode = modeText(st.st_mode);
  const std::string about = path + ", mode " + mode + ", system " +
                            base::quote(context.record->UUID) + " in fleet " +
                            base::quote(context.record->Fleet);
  // The file holds the private key and the setup token.
  if ((st.st_mode & 07777) != 0600) {
    // The comparison is exact and includes the setuid, setgid and sticky bits, so 0400 gets this
    // warning just as 0644 does.
    return Finding::warning(about + " (expected mode 0600)", "chmod 600 " + base::shellQuote(path));
  }
  return Finding::ok(about);
}

// Needs context.record from checkRecord. The tests build on each other: the keys load, both are
// RSA, both have 2048 bits, and only then is it asked whether they match.
Finding checkKeys(Context& context) {
  // The keys are loaded into a separate object, held by a shared pointer that the context can keep
  // after this function returns.
  auto keyed = std::make_shared<models::SystemConfiguration>(*context.record);
  if (auto loaded = keyed->loadKeys(); !loaded) {
    return Finding::failed(loaded.error().message(), kEnrolAgainForKeys);
  }
  auto report = models::inspectKeyPair(keyed->publicKey, keyed->privateKey);
  if (!report) return Finding::failed(report.error().message(), kEnrolAgainForKeys);
  if (!report->publicIsRsa || !report->privateIsRsa) {
    return Finding::failed("the stored keys are not both RSA keys", kEnrolAgainForKeys);
  }
  // The envelope's pieces and blocks are cut for a 2048-bit modulus and nothing else.
  if (report->publicBits != 2048 || report->privateBits != 2048) {
    return Finding::failed("the public key has " + std::to_string(report->publicBits) +
                               " bits and the private key " + std::to_string(report->privateBits) +
                               "; the envelope needs 2048",
                           kEnrolAgainForKeys);
  }
  if (!report->match) {
    return Finding::failed("the private key does not belong to the public key", kEnrolAgainForKeys);
  }
  // Published only after the last test, so a check that finds context.keyed set has a usable,
  // matching pair.
  context.keyed = keyed;
  return Finding::ok("RSA-2048, the private key belongs to the public key");
}

}  // namespace orvel::doctor
