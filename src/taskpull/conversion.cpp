#include "taskpull/conversion.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <utility>

#include "base/worker.hpp"
#include "codec/json.hpp"
#include "codec/json_stream.hpp"
#include "codec/yaml_write.hpp"
#include "models/tasks.hpp"
#include "taskpull/relay.hpp"

namespace orvel::taskpull {

namespace {

// Converted text is written in pieces of about this size.
constexpr size_t kWriteSize = 256 * 1024;

// An answer that went past a limit: thrown where it is found, on either thread, it ends the
// reading and the writing as a failure of the answer.
struct LimitReached {
  Error error;
};

}  // namespace

Conversion::Conversion(std::string format, std::string path, ConversionLimits limits)
    : format_(std::move(format)),
      path_(std::move(path)),
      limits_(limits),
      ownChanges_(std::in_place, false),
      changes_(*ownChanges_) {}

Conversion::Conversion(std::string format, std::string path, base::ChangeList& changes,
                       ConversionLimits limits)
    : format_(std::move(format)), path_(std::move(path)), limits_(limits), changes_(changes) {}

Conversion::~Conversion() { stop(); }

void Conversion::stop() {
  if (converting_.running()) {
    endedEarly_ = pipe_.readingStopped();
    bodyEnded_ = true;
    pipe_.close();
    converting_.join();
  }
}

void Conversion::createFile() {
  if (auto file = changes_.stage(path_, 0666)) {
    file_.emplace(std::move(*file));
  } else {
    openFailed_ = true;
  }
}

void Conversion::start() {
  started_ = true;
  // Created now that the answer is a success, and before anything is decoded; should that fail,
  // the body is still decoded, because a body that does not decode is the failure to report.
  createFile();
  out_.reserve(2 * kWriteSize);
  auto worker = base::Worker::start([this] {
    // Nothing may leave a thread but through here: the main thread throws it again.
    try {
      convert(pipe_);
    } catch (...) {
      failure_ = std::current_exception();
    }
    pipe_.stopReading();
  });
  if (worker) {
    converting_ = std::move(*worker);
  } else {
    inMemory_ = true;
  }
}

Status Conversion::feed(std::string_view piece) {
  if (!started_) start();
  if (inMemory_) {
    body_.append(piece);
    return ok();
  }
  pipe_.write(piece);
  // The rest of the body would only be thrown away: the transfer stops here.
  if (gaveUp()) return Error("the conversion stopped");
  return ok();
}

bool Conversion::gaveUp() const {
  if (!started_ || inMemory_) return false;
  return bodyEnded_ ? endedEarly_ : pipe_.readingStopped();
}

template <class Record, class Writer, class Finish>
void Conversion::convertList(codec::JsonSource& source, Writer& writer, Finish&& finish) {
  auto write = [&](const Record& record) {
    if (!file_ || writeError_) return;
    writer.item(record);
    ++written_;
    if (out_.size() >= kWriteSize) flush();
  };
  // Records are written on a thread of their own while the next ones are parsed; should no
  // thread start, they are written here.
  RecordRelay<Record> relay;
  // What ended the writing thread, thrown again by the parsing side, which then stops.
  std::exception_ptr writeFailure;
  std::atomic<bool> writerFailed{false};
  auto started = base::Worker::start([&] {
    try {
      while (const auto* batch = relay.take()) {
        for (size_t i = 0; i < batch->count; ++i) write(batch->records[i]);
      }
    } catch (...) {
      writeFailure = std::current_exception();
      writerFailed.store(true, std::memory_order_release);
      // The parsing side may be waiting for a batch to come back before it sees the failure.
      relay.stopTaking();
    }
  });
  base::Worker writing = started ? std::move(*started) : base::Worker();
  auto present = [&] {
    // However parsing ends, the writing thread ends with it.
    struct Join {
      RecordRelay<Record>& relay;
      base::Worker& worker;
      ~Join() {
        relay.close();
        worker.join();
      }
    } join{relay, writing};
    // Records are read into the relay's batches, or into one record written here.
    struct Sink {
      Record& place() { return threaded ? relay.place() : own; }
      void done(Record& record) {
        if (writerFailed.load(std::memory_order_acquire)) std::rethrow_exception(writeFailure);
        // Counted as they are read, so that the transfer stops there.
        if (++read > maxRecords) {
          throw LimitReached{Error("error reading response - more than " +
                                   std::to_string(maxRecords) +
                                   " schedules, the most that one answer may hold")};
        }
        if (threaded) {
          relay.add();
        } else {
          writeHere(record);
        }
      }
      RecordRelay<Record>& relay;
      decltype(write)& writeHere;
      const std::atomic<bool>& writerFailed;
      const std::exception_ptr& writeFailure;
      bool threaded;
      size_t maxRecords;
      size_t read = 0;
      Record own{};
    } sink{relay, write, writerFailed, writeFailure, writing.running(), limits_.schedules};
    return codec::readJsonListInto<Record>(source, sink);
  }();
  if (writeFailure) std::rethrow_exception(writeFailure);
  if (!present) {
    readError_ = Error("error reading response - " + present.error().message());
    return;
  }
  if (!file_ || writeError_) return;
  finish(*present);
  flush();
}

void Conversion::convert(codec::JsonSource& source) {
  try {
    if (format_ == "json") {
      codec::YamlListWriter<models::ScheduledTask> writer(codec::YamlLayout::FourSpace, out_);
      convertList<models::ScheduledTask>(source, writer, [&](bool) { writer.finish(); });
    } else {
      codec::JsonListWriter<models::SmachScheduledTask> writer(out_);
      convertList<models::SmachScheduledTask>(source, writer,
                                              [&](bool present) { writer.finish(present); });
    }
  } catch (const LimitReached& limit) {
    readError_ = limit.error;
  } catch (const std::bad_alloc&) {
    // Not a fault of the body: the run ends with "out of memory".
    throw;
  } catch (const std::exception& e) {
    readError_ = Error(std::string("error reading response - ") + e.what());
  }
}

void Conversion::flush() {
  if (file_ && !writeError_) {
    bytes_ += out_.size();
    if (bytes_ > uint64_t{limits_.mebibytes} << 20) {
      throw LimitReached{Error("error writing tasks to file - more than " +
                               std::to_string(limits_.mebibytes) +
                               " MiB of schedules, the most that one answer may write")};
    }
    if (auto written = file_->write(out_); !written) writeError_ = written.error();
  }
  out_.clear();
}

Status Conversion::finish() {
  if (!started_) start();
  if (inMemory_) {
    codec::JsonTextSource source(body_);
    convert(source);
  } else {
    stop();
    if (failure_) std::rethrow_exception(failure_);
  }
  if (readError_) return *readError_;
  if (openFailed_) return Error("error opening file " + path_);
  if (writeError_) return Error::wrap("error writing tasks to file", *writeError_);
  auto failure = changes_.commit(*file_);
  if (!failure) return ok();
  if (failure->stage == base::WriteStage::Open) return Error("error opening file " + path_);
  return Error::wrap("error writing tasks to file", failure->cause);
}

}  // namespace orvel::taskpull
