#pragma once
// Time limits for clones and pulls, which libgit2 1.5 has no option for.
//
// Every connection libgit2 opens goes through a socket stream registered here: HTTP directly,
// HTTPS beneath libgit2's TLS stream, and SSH, whose transport takes the socket out of the stream
// and hands it to libssh2. The stream connects within ORVEL_CONNECT_TIMEOUT. While a transfer is
// under way, a watchdog thread shuts its sockets down (shutdown(2)) when less than 1 KiB moves
// within ORVEL_STALL_TIMEOUT; the blocked read or write then fails and libgit2 gives up. Bytes
// are counted where they are seen: in the stream for HTTP and HTTPS, and in libgit2's progress
// and sideband callbacks for SSH, because libssh2 reads the socket itself.
//
// libgit2 keeps the whole list of references a host advertises in memory, and a host can make it
// endless. The stream sits below TLS and cannot tell that list from the pack, so it counts every
// byte from the connection until libgit2 first reports the pack's progress, and fails the
// transfer past kBeforePackLimit. Over SSH, where the stream sees none of these bytes, the
// watchdog reads what the kernel received on the socket (TCP_INFO) at each tick instead.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/transfer_limits.hpp"
#include "base/worker.hpp"

namespace orvel::utils::git {

// Far beyond the list of references of any real repository.
inline constexpr uint64_t kBeforePackLimit = uint64_t{64} << 20;

// Registers the stream with libgit2, once per process. It keeps the layout of libgit2's own
// socket stream, which the SSH transport relies on; on a libgit2 whose layout is not known to
// match, nothing is registered and transfers run without limits.
Status installLimitedStream();

// The limits of one clone or pull, for as long as it lives. One transfer at a time.
class TransferLimits {
 public:
  // Where the bytes of the transfer are seen.
  enum class Counting { Stream, Callbacks };

  // Counting::Stream until told otherwise (countIn), once the address is known.
  TransferLimits();
  ~TransferLimits();
  TransferLimits(const TransferLimits&) = delete;
  TransferLimits& operator=(const TransferLimits&) = delete;

  void countIn(Counting counting);

  // Bytes seen by libgit2's callbacks; they count only for Counting::Callbacks.
  void received(uint64_t bytes);
  // Local work that needs nothing from the peer (resolving deltas after the last object came).
  void working();
  // libgit2 reports the pack's progress: the list of references is over.
  void packArriving();
  // The network part is over: nothing is shut down any more.
  void disarm();

  // The limit that ended the transfer, if one did.
  std::optional<Error> failure() const;

  // Called by the stream, with the lock of this module held.
  // Why no connection may be made: the watchdog that enforces the limits did not start.
  std::optional<Error> refusal() const;
  void connected(int fd);
  void closing(int fd);
  // The error that ends the transfer once the bytes before the pack pass kBeforePackLimit.
  std::optional<Error> streamed(uint64_t bytes);
  void connectFailed(Error error);

 private:
  void watch();

  Counting counting_ = Counting::Stream;
  base::StallWindow window_;
  std::chrono::seconds stall_;
  std::vector<int> sockets_;
  std::optional<Error> failure_;
  uint64_t beforePack_ = 0;
  bool packArriving_ = false;
  bool armed_ = true;
  bool stopping_ = false;
  std::condition_variable wake_;
  base::Worker watchdog_;
};

}  // namespace orvel::utils::git
