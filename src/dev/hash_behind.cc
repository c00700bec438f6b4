/*
 * Callers queue jobs and one worker applies them in order to a running digest, now_, and its
 * checkpoint, mark_. The mutex guards the queue and flags, while hashing runs unlocked. One
 * condition variable serves the waits for room, work and idleness, hence notify_all.
 */
#include "dev/hash_behind.h"

#include <algorithm>
#include <utility>

// worker_ is declared last, so the members that Work uses exist before the thread starts.
HashBehind::HashBehind() : worker_([this] { Work(); }) {}

HashBehind::~HashBehind() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void HashBehind::Update(kio::ByteView bytes) {
  std::unique_lock lock(mu_);
  // Tested before adding, so one block may overshoot: at 16 MiB less 1 byte, 4 KiB still enters.
  changed_.wait(lock, [&] { return queued_ < kMostQueued; });
  // The transfer hands over blocks of a few KiB: they join into larger jobs.
  if (!jobs_.empty() && jobs_.back().kind == Job::Kind::kBytes && jobs_.back().bytes.size() < kJoin) {
    jobs_.back().bytes.insert(jobs_.back().bytes.end(), bytes.begin(), bytes.end());
  } else {
    Job job;
    job.bytes.reserve(std::max(kJoin, bytes.size()));
    job.bytes.assign(bytes.begin(), bytes.end());
    jobs_.push_back(std::move(job));
  }
  queued_ += bytes.size();
  lock.unlock();
  changed_.notify_all();
}

void HashBehind::Mark() { Push({Job::Kind::kMark, {}}); }
void HashBehind::Back() { Push({Job::Kind::kBack, {}}); }
void HashBehind::Restart() { Push({Job::Kind::kRestart, {}}); }

void HashBehind::Push(Job job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  changed_.notify_all();
}

void HashBehind::Drain() {
  std::unique_lock lock(mu_);
  // A job leaves the queue before it is hashed, so emptiness alone would expose now_ mid-update.
  changed_.wait(lock, [&] { return jobs_.empty() && !busy_; });
}

const std::vector<kpkg::PayloadDigest>& HashBehind::Digests() {
  Drain();
  return now_.Digests();
}

std::int64_t HashBehind::Seen() {
  Drain();
  return now_.Seen();
}

void HashBehind::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopped, with nothing left
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    lock.unlock();
    switch (job.kind) {
      case Job::Kind::kBytes: now_.Update(job.bytes); break;
      case Job::Kind::kMark: mark_.Assign(now_); break;
      case Job::Kind::kBack: now_.Assign(mark_); break;
      case Job::Kind::kRestart: {
        const kpkg::Digester fresh;
        now_.Assign(fresh);
        // Otherwise a later Back would restore digests from before the restart.
        mark_.Assign(fresh);
        break;
      }
    }
    lock.lock();
    busy_ = false;
    // Subtracted only after hashing, so the job in hand still counts towards the limit.
    queued_ -= job.bytes.size();
    changed_.notify_all();
  }
}
