#pragma once
// The two executors every front door uses: one serial thread that runs synchronous commands one at a time
// in arrival order, and a worker pool for the asynchronous ones. Neither is the UI thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "core/commands.h"

namespace velmo {

class Executors {
 public:
  explicit Executors(size_t pool_threads = 4);
  Executors(const Executors&) = delete;
  Executors& operator=(const Executors&) = delete;
  // Runs what was already queued, then joins.
  ~Executors();

  void run_serial(std::function<void()> job);
  void run_pooled(std::function<void()> job);
  // Blocks until both queues are empty and no job runs.
  void wait_idle();

 private:
  struct Queue {
    std::deque<std::function<void()>> jobs;
    std::vector<std::jthread> threads;
    size_t running = 0;
  };
  void work(Queue& queue);
  void push(Queue& queue, std::function<void()> job);

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  Queue serial_;
  Queue pool_;
};

struct Outcome {
  Result<json> result;
  bool refused = false;  // the call never ran: unknown command or bad arguments
};

// Checks the call at once (a refusal is answered before this returns), then runs it on the executor its
// kind names. `done` is called exactly once, on whichever thread finished the call.
void dispatch(Executors& executors, Context& context, std::string_view name, const json& args,
              std::function<void(Outcome)> done);

// The messages of the bridge between page and backend.
json answer_message(const json& id, const Result<json>& result);
json event_message(std::string_view event, const json& payload);

}  // namespace velmo
