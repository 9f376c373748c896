// Envelope throughput against the openssl command on the same machine, in the same run.
//
// How to run (from the source root; needs the `openssl` command on PATH):
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target bench_envelope
//   ./build-release/bench_envelope            # 1 MiB of plaintext, about 25 s in all
//   ./build-release/bench_envelope 262144     # another plaintext size in bytes
//
// It seals 1 MiB (4,280 blocks), opens the envelope on one thread and on all hardware threads,
// (best of three runs each), then runs `openssl speed -seconds 3 rsa2048` (and its -multi form when
// there is more than one hardware thread) and prints the rates side by side. Opening a block is one
// RSA private-key operation, as a signature is; sealing one is a public-key operation, as a
// verification is. Exit status 1 when an envelope fails to open to its plaintext or openssl's
// figures are missing.

#include "models/envelope.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

using orvel::models::decryptEnvelope;
using orvel::models::encryptEnvelope;
using orvel::models::kEnvelopeBlockChars;

struct OpensslRates {
  double privatePerSecond = 0;  // "sign/s"
  double publicPerSecond = 0;   // "verify/s"
};

// The "rsa 2048 bits <sign> <verify> <sign/s> <verify/s>" line of `openssl speed`.
std::optional<OpensslRates> opensslSpeed(unsigned processes) {
  std::string command = "openssl speed -seconds 3";
  if (processes > 1) command += " -multi " + std::to_string(processes);
  command += " rsa2048 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::optional<OpensslRates> rates;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    double signTime = 0, verifyTime = 0, signs = 0, verifies = 0;
    if (std::sscanf(line, "rsa 2048 bits %lfs %lfs %lf %lf", &signTime, &verifyTime, &signs,
                    &verifies) == 4) {
      rates = OpensslRates{signs, verifies};
    }
  }
  const int status = ::pclose(pipe);
  if (status != 0) return std::nullopt;
  return rates;
}

template <class F>
double seconds(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five;
  file >> one >> five;
  return file ? one + " " + five : "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024 * 1024;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  auto keys = orvel::models::generateKeyPair(2048);
  if (!keys) {
    std::fprintf(stderr, "key generation: %s\n", keys.error().message().c_str());
    return 1;
  }
  auto publicKey = orvel::models::parsePublicKeyPem(keys->first);
  auto privateKey = orvel::models::parsePrivateKeyPem(keys->second);
  if (!publicKey || !privateKey) {
    std::fprintf(stderr, "generated keys do not parse\n");
    return 1;
  }

  std::string plaintext(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) plaintext[i] = static_cast<char>('!' + i % 90);

  // Best of three runs each: the machine may be shared, and the best run is the least disturbed.
  constexpr int kRuns = 3;
  std::string envelope;
  double sealTime = 0;
  for (int run = 0; run < kRuns; ++run) {
    const double time = seconds([&] {
      auto sealed = encryptEnvelope(*publicKey, plaintext);
      envelope = sealed ? std::move(*sealed) : std::string();
    });
    if (envelope.empty()) {
      std::fprintf(stderr, "sealing failed\n");
      return 1;
    }
    sealTime = run == 0 ? time : std::min(sealTime, time);
  }
  const double blocks = static_cast<double>(envelope.size() / kEnvelopeBlockChars);

  // From the PEM text, as the system record opens answers: the key is parsed inside the timing.
  auto openWith = [&](unsigned threads) {
    double best = 0;
    for (int run = 0; run < kRuns; ++run) {
      bool same = false;
      const double time = seconds([&] {
        auto opened = decryptEnvelope(keys->second, envelope, threads);
        same = opened && *opened == plaintext;
      });
      if (!same) {
        std::fprintf(stderr, "envelope did not open to its plaintext (%u threads)\n", threads);
        std::exit(1);
      }
      best = run == 0 ? time : std::min(best, time);
    }
    return blocks / best;
  };
  const double openOne = openWith(1);
  const double openAll = openWith(cores);
  const double sealRate = blocks / sealTime;

  const auto single = opensslSpeed(1);
  const auto multi = cores > 1 ? opensslSpeed(cores) : single;
  if (!single || !multi) {
    std::fprintf(stderr, "no figures from `openssl speed rsa2048`\n");
    return 1;
  }

  std::printf("envelope: %zu bytes of plaintext, %.0f blocks, %u hardware threads, load %s\n",
              bytes, blocks, cores, loadAverage().c_str());
  std::printf("%-34s %12s %14s %8s\n", "", "blocks/s", "openssl ops/s", "ratio");
  std::printf("%-34s %12.0f %14.1f %7.0f%%\n", "open, 1 thread  vs sign/s", openOne,
              single->privatePerSecond, 100 * openOne / single->privatePerSecond);
  std::printf("%-34s %12.0f %14.1f %7.0f%%\n", "open, all threads vs -multi sign/s", openAll,
              multi->privatePerSecond, 100 * openAll / multi->privatePerSecond);
  std::printf("%-34s %12.0f %14.1f %7.0f%%\n", "seal, 1 thread  vs verify/s", sealRate,
              single->publicPerSecond, 100 * sealRate / single->publicPerSecond);
  return 0;
}
