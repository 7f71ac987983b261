/*
 * Runs jobs on two queues that share one mutex and condition variable. A single serial thread
 * takes its jobs in arrival order, while pool_threads threads share the other queue. dispatch
 * validates a page call before queuing it and answers an invalid call at once on the caller's
 * thread. answer_message and event_message shape the JSON sent back to the page.
 */
#include "core/executors.h"

namespace velmo {

Executors::Executors(size_t pool_threads) {
  serial_.threads.emplace_back([this] { work(serial_); });
  for (size_t i = 0; i < pool_threads; ++i) pool_.threads.emplace_back([this] { work(pool_); });
}

// Setting stopping_ wakes idle workers, but each still empties its own queue first, because work
// returns only once stopping and the queue is empty.
Executors::~Executors() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  serial_.threads.clear();
  pool_.threads.clear();
}

void Executors::work(Queue& queue) {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue.jobs.empty(); });
    if (queue.jobs.empty()) return;
    auto job = std::move(queue.jobs.front());
    queue.jobs.pop_front();
    ++queue.running;
    lock.unlock();
    job();
    lock.lock();
    --queue.running;
    // Wakes wait_idle as well as idle workers, since both wait on changed_.
    changed_.notify_all();
  }
}

void Executors::push(Queue& queue, std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    queue.jobs.push_back(std::move(job));
  }
  changed_.notify_all();
}

void Executors::run_serial(std::function<void()> job) { push(serial_, std::move(job)); }
void Executors::run_pooled(std::function<void()> job) { push(pool_, std::move(job)); }

void Executors::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    return serial_.jobs.empty() && pool_.jobs.empty() && serial_.running == 0 && pool_.running == 0;
  });
}

void dispatch(Executors& executors, Context& context, std::string_view name, const json& args,
              std::function<void(Outcome)> done) {
  auto call = check_call(name, args);
  if (!call) {
    done(Outcome{fail(std::move(call.error())), true});
    return;
  }
  // Context is captured by reference, so it must outlive every queued job; the checked Args and
  // the callback move into the job.
  auto job = [&context, command = call->first, checked = std::move(call->second), done = std::move(done)] {
    done(Outcome{run_command(*command, checked, context)});
  };
  if (call->first->kind == Kind::Serial) executors.run_serial(std::move(job));
  else executors.run_pooled(std::move(job));
}

json answer_message(const json& id, const Result<json>& result) {
  json message = json::object();
  message["id"] = id;
  message["ok"] = result.has_value();
  if (result) message["value"] = *result;
  else message["error"] = result.error();
  return message;
}

json event_message(std::string_view event, const json& payload) {
  json message = json::object();
  message["event"] = event;
  message["payload"] = payload;
  return message;
}

}  // namespace velmo
