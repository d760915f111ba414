// groupcommit: the writes of one process's threads to one file, grouped so that the writes arriving while a
// transaction commits go together into the next one. Each caller waits until its own write is committed, so
// a write is as durable when the call returns as it was alone; a burst of requests costs one commit.
#pragma once
#include <quillo/qtypes.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace quillo::admin {

class GroupCommit {
 public:
  using Job = std::function<QSTATUS()>;

  GroupCommit() = default;
  // `gather`: how long a burst's committer waits, when fewer writers have come than the burst before had, for
  // the others to come. Writers that each wait for their own commit come one by one on a busy processor (each
  // is woken by the commit before), and a burst of one costs a commit of its own; the wait is only for as
  // many as came last time, so a lone writer waits once.
  explicit GroupCommit(std::chrono::microseconds gather) : gather_(gather) {}
  // Runs the jobs of one burst, in the order they came, inside one transaction, and sets each one's status
  // (all of them to the commit's status when the commit fails).
  using Batch = std::function<void(const std::vector<const Job*>& jobs, std::vector<QSTATUS>& status)>;

  // Runs `job` in the next burst; `batch` is what the caller that commits that burst runs. Returns the job's
  // status once its burst has committed.
  QSTATUS submit(const Job& job, const Batch& batch) {
    Waiting me{&job};
    std::unique_lock lk(mu_);
    queue_.push_back(&me);
    if (committing_) {
      const bool gathered = gathering_ && queue_.size() >= lastBurst_;
      lk.unlock();
      if (gathered) gathered_.notify_one();
      // Each waiter sleeps on a lock and a condition of its own: a burst's end wakes its own jobs and the one
      // waiter that commits the next burst, none of which then waits for the lock of the queue.
      {
        std::unique_lock own(me.mu);
        me.cv.wait(own, [&] { return me.state != State::Queued; });
      }
      if (me.state == State::Done) return me.status;
      lk.lock();  // this one commits the next burst
    }
    committing_ = true;
    if (gather_.count() > 0 && queue_.size() < lastBurst_) {
      gathering_ = true;
      gathered_.wait_for(lk, gather_, [&] { return queue_.size() >= lastBurst_; });
      gathering_ = false;
    }
    std::vector<Waiting*> burst;
    burst.swap(queue_);
    lastBurst_ = burst.size();
    lk.unlock();
    std::vector<const Job*> jobs;
    for (Waiting* w : burst) jobs.push_back(w->job);
    std::vector<QSTATUS> status(jobs.size(), 0);
    batch(jobs, status);
    lk.lock();
    // The first writer that came meanwhile commits the next burst; with none, the next to come does.
    Waiting* next = queue_.empty() ? nullptr : queue_.front();
    committing_ = next != nullptr;
    lk.unlock();
    for (size_t i = 0; i < burst.size(); ++i)
      if (burst[i] != &me) burst[i]->finish(State::Done, status[i]);
    if (next) next->finish(State::Leads, 0);
    return status[std::find(burst.begin(), burst.end(), &me) - burst.begin()];
  }

  // Jobs waiting for a burst (for tests).
  size_t waiting() {
    std::lock_guard lk(mu_);
    return queue_.size();
  }

 private:
  enum class State { Queued, Done, Leads };
  struct Waiting {
    const Job* job;
    QSTATUS status = 0;
    State state = State::Queued;
    std::mutex mu;
    std::condition_variable cv;
    // The waiter may return as soon as it sees the state: nothing here touches it after the unlock.
    void finish(State s, QSTATUS st) {
      std::lock_guard lk(mu);
      status = st;
      state = s;
      cv.notify_one();
    }
  };
  std::mutex mu_;
  std::vector<Waiting*> queue_;
  bool committing_ = false;
  const std::chrono::microseconds gather_{0};
  bool gathering_ = false;  // the committer waits on gathered_
  size_t lastBurst_ = 0;
  std::condition_variable gathered_;
};

}  // namespace quillo::admin
