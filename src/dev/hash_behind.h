// The digests of a package taken beside its download: one worker thread
// hashes the bytes that the download hands over in order, so that the
// transfer never waits for SHA3-512, which is slower than a fast link.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "kio/kio.h"
#include "kpkg/digest.h"
#include "pieces/pieces.h"

class HashBehind : public pieces::Consumer {
 public:
  HashBehind();
  ~HashBehind() override;
  HashBehind(const HashBehind&) = delete;
  HashBehind& operator=(const HashBehind&) = delete;

  // Each call is queued for the worker, in order; Update copies the bytes,
  // and waits while kMostQueued bytes wait already, so that memory stays
  // bounded however far the hash falls behind.
  void Update(kio::ByteView bytes) override;
  void Mark() override;
  void Back() override;
  void Restart() override;

  // Once every byte told so far is hashed: the digests and the bytes seen.
  const std::vector<kpkg::PayloadDigest>& Digests();
  std::int64_t Seen();

 private:
  static constexpr std::size_t kMostQueued = std::size_t{16} << 20;
  static constexpr std::size_t kJoin = std::size_t{1} << 20;  // small blocks join up to this
  struct Job {
    enum class Kind { kBytes, kMark, kBack, kRestart } kind = Kind::kBytes;
    std::vector<std::uint8_t> bytes;
  };
  void Push(Job job);
  void Drain();
  void Work();

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  std::size_t queued_ = 0;  // bytes in jobs_
  bool busy_ = false;       // the worker holds a job
  bool stop_ = false;
  kpkg::Digester now_, mark_;  // the worker's alone, but for Drain
  std::thread worker_;
};
