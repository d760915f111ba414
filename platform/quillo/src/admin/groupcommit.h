// groupcommit: the writes of one process's threads to one file, grouped so that the writes arriving while a
// transaction commits go together into the next one. Each caller waits until its own write is committed, so
// a write is as durable when the call returns as it was alone; a burst of requests costs one commit.
#pragma once
#include <quillo/qtypes.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace quillo::admin {

class GroupCommit {
 public:
  using Job = std::function<QSTATUS()>;
  // Runs the jobs of one burst, in the order they came, inside one transaction, and sets each one's status
  // (all of them to the commit's status when the commit fails).
  using Batch = std::function<void(const std::vector<const Job*>& jobs, std::vector<QSTATUS>& status)>;

  // Runs `job` in the next burst; `batch` is what the caller that commits that burst runs. Returns the job's
  // status once its burst has committed.
  QSTATUS submit(const Job& job, const Batch& batch) {
    Waiting me{&job};
    std::unique_lock lk(mu_);
    queue_.push_back(&me);
    // Each waiter sleeps on its own condition: a burst's end wakes its own jobs and the one waiter that
    // commits the next burst, not every thread queued behind it.
    me.cv.wait(lk, [&] { return me.done || !committing_; });
    if (me.done) return me.status;
    committing_ = true;
    std::vector<Waiting*> burst;
    burst.swap(queue_);
    lk.unlock();
    std::vector<const Job*> jobs;
    for (Waiting* w : burst) jobs.push_back(w->job);
    std::vector<QSTATUS> status(jobs.size(), 0);
    batch(jobs, status);
    lk.lock();
    committing_ = false;
    for (size_t i = 0; i < burst.size(); ++i) {
      burst[i]->status = status[i];
      burst[i]->done = true;
      if (burst[i] != &me) burst[i]->cv.notify_one();
    }
    if (!queue_.empty()) queue_.front()->cv.notify_one();
    return me.status;
  }

  // Jobs waiting for a burst (for tests).
  size_t waiting() {
    std::lock_guard lk(mu_);
    return queue_.size();
  }

 private:
  struct Waiting {
    const Job* job;
    QSTATUS status = 0;
    bool done = false;
    std::condition_variable cv;
  };
  std::mutex mu_;
  std::vector<Waiting*> queue_;
  bool committing_ = false;
};

}  // namespace quillo::admin
