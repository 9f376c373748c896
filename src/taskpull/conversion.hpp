#pragma once
// pull-schedules converts the answer while it is read: each schedule is written to a temporary
// file beside the schedule file as soon as it is decoded, so that memory does not grow with the
// number of schedules, and the file replaces the earlier one only once the whole answer was read,
// decoded and written.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/changes.hpp"
#include "base/error.hpp"
#include "base/file.hpp"
#include "base/worker.hpp"
#include "codec/json_stream.hpp"
#include "taskpull/pipe.hpp"

namespace orvel::taskpull {

// What one answer may write. A small record becomes many lines (25 MiB of empty records "{}" made
// a schedule file of 872 MB, written again at every pull), so both the records and the bytes
// written are bounded, far above what a fleet has: the benchmark's answer of 100,000 schedules,
// more than any fleet holds, is a tenth of the first bound and writes a fifth of the second
// (101 MiB of YAML).
struct ConversionLimits {
  size_t schedules = 1'000'000;
  size_t mebibytes = 512;
};

class Conversion {
 public:
  // format: "json" (schedule records, written as YAML) or "smach" (written as JSON).
  Conversion(std::string format, std::string path, ConversionLimits limits = {});
  // The file goes through changes: a dry run compares it with the file in place instead.
  Conversion(std::string format, std::string path, base::ChangeList& changes,
             ConversionLimits limits = {});
  // Stops a conversion that was not finished; the earlier file stays as it was.
  ~Conversion();
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;

  // A piece of a successful answer's body, as it arrives. The first one creates the temporary
  // file and starts the conversion. Fails once the conversion gave up, so that the transfer
  // stops.
  Status feed(std::string_view piece);

  // The conversion ended before the body did: the body does not decode, or the conversion threw.
  // finish() then reports why, and that failure comes before the stopped transfer's.
  bool gaveUp() const;

  // After the whole body was read: waits for the conversion and, when it succeeded, puts the
  // file in place. Failures come in the order the command reports them: the body does not
  // decode, then the temporary file could not be created, then it could not be written. An
  // exception on a conversion thread (out of memory) is thrown again here.
  Status finish();

  // How many schedules were written; read after finish().
  size_t schedules() const { return written_; }

 private:
  void start();
  // The one place where the output file is created.
  void createFile();
  void convert(codec::JsonSource& source);
  template <class Record, class Writer, class Finish>
  void convertList(codec::JsonSource& source, Writer& writer, Finish&& finish);
  void flush();
  void stop();

  std::string format_;
  std::string path_;
  ConversionLimits limits_;
  bool started_ = false;
  std::optional<base::ChangeList> ownChanges_;  // a plain run's, when none was given
  base::ChangeList& changes_;
  std::optional<base::StagedFile> file_;
  bool openFailed_ = false;
  std::optional<Error> readError_;   // the body does not decode, or goes past a limit
  std::optional<Error> writeError_;  // the first failed write
  std::string out_;                  // converted text not yet written
  size_t written_ = 0;               // records handed to the writer
  uint64_t bytes_ = 0;               // converted text written
  BodyPipe pipe_;
  base::Worker converting_;
  std::exception_ptr failure_;  // what ended the conversion thread
  bool bodyEnded_ = false;      // the pipe was closed
  bool endedEarly_ = false;     // the conversion thread had ended before that
  // Without a thread the body is kept and converted at the end.
  bool inMemory_ = false;
  std::string body_;
};

}  // namespace orvel::taskpull
