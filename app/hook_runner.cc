/*
 * Runs hook programs on a fixed pool of worker threads fed by one queue. Post adds an event under
 * mutex_ and wakes a worker; Work takes it and hands it to Run, which starts the program, waits
 * for it and logs the outcome. Stop clears the queue, cancels the children listed in running_ and
 * joins the workers.
 */
#include "app/hook_runner.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "platform/child_process.h"
#include "platform/text.h"

namespace {

// The log's text for how a hook ended.
std::string OutcomeText(const TChildProcess& child, bool exited, bool timed_out,
                        std::chrono::milliseconds timeout) {
  if (!exited && timed_out) {
    // Rounds up to whole seconds: a time-out of 1500 ms is told as 2 s, and one of 200 ms as 1 s,
    // not 0 s.
    return StrFormat("ran longer than %lld s and was ended",
                     static_cast<long long>((timeout.count() + 999) / 1000));
  }
  if (!exited) return "was ended at switch-off";
  if (child.TermSignal() != 0) return StrFormat("ended by signal %d", child.TermSignal());
  return StrFormat("exit status %d", child.ExitStatus());
}

}  // namespace

THookRunner::THookRunner(const THookLimits& limits, std::vector<std::string> environment,
                         std::function<void(const std::string&)> log)
    : limits_(limits),
      workers_count_(std::max(1, limits.max_running)),
      environment_(std::move(environment)),
      log_(std::move(log)) {
  workers_.reserve(static_cast<size_t>(workers_count_));
  // The threads start after the member initialisers have run, because Work uses the mutex, the
  // queue and the counters at once.
  for (int i = 0; i < workers_count_; ++i) workers_.emplace_back([this] { Work(); });
}

THookRunner::~THookRunner() { Stop(); }

void THookRunner::Post(THookEvent event) {
  bool began_dropping = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    // Events that free workers are about to take do not wait.
    const int64_t free_workers = static_cast<int64_t>(workers_count_) - busy_;
    // With 4 workers, 1 of them busy, and max_queued 0, the queue may hold 3 events; a fourth is
    // dropped.
    if (static_cast<int64_t>(queue_.size()) >= limits_.max_queued + free_workers) {
      ++dropped_;
      ++dropped_since_full_;
      // Only the first drop since full_ was last cleared is logged, so a burst gives one line.
      began_dropping = !std::exchange(full_, true);
    } else {
      queue_.push_back(std::move(event));
    }
  }
  if (began_dropping) {
    log_(StrFormat("Hook queue full (%d waiting): further events are dropped until a hook ends",
                   limits_.max_queued));
    return;
  }
  work_ready_.notify_one();
}

int64_t THookRunner::Dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

void THookRunner::Stop() {
  size_t left = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    left = queue_.size();
    queue_.clear();
    for (TChildProcess* child : running_) child->Cancel();
  }
  work_ready_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  if (left > 0) log_(StrFormat("Hooks: %zu waiting events dropped at switch-off", left));
}

void THookRunner::Work() {
  for (;;) {
    THookEvent event;
    int64_t dropped_meanwhile = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      event = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      // Taking an event makes room, so this worker takes over the count and resets it; the next
      // drop begins a new count and a new log line.
      if (std::exchange(full_, false)) dropped_meanwhile = std::exchange(dropped_since_full_, 0);
    }
    // Logged after the lock is released: Dropped() locks mutex_ itself and would deadlock under
    // it.
    if (dropped_meanwhile > 0) {
      log_(StrFormat("Hook queue has room again: %lld events were dropped, %lld in all",
                     static_cast<long long>(dropped_meanwhile), static_cast<long long>(Dropped())));
    }
    try {
      Run(event);
    } catch (const std::exception& error) {
      // One hook's trouble is its own: the worker goes on with the next event.
      log_("Hook " + event.hook + " (" + event.subject + "): " + error.what());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    --busy_;
  }
}

void THookRunner::Run(const THookEvent& event) {
  const std::string name = "Hook " + event.hook + " (" + event.subject + ")";
  std::optional<TChildProcess> child;
  try {
    child.emplace(event.program, EnvironmentOf(event));
  } catch (const std::exception& error) {
    log_(name + " could not start: " + error.what());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_.push_back(&*child);
    // Stop may have gone through running_ before this child was listed; without this check the
    // hook could run on to its time-out while Stop waits to join the worker.
    if (stopping_) child->Cancel();
  }
  const bool exited = child->WaitForExit(std::chrono::steady_clock::now() + limits_.timeout);
  // Tells a time-out from a cancel by Stop, which OutcomeText words differently.
  const bool timed_out = !exited && !child->Cancelled();
  if (!exited) child->End(kEndGrace);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_.erase(std::find(running_.begin(), running_.end(), &*child));
  }
  log_(name + ": " + OutcomeText(*child, exited, timed_out, limits_.timeout));
  const std::string& output = child->Output();
  size_t begin = 0;
  int lines = 0;
  while (begin < output.size() && lines < kLoggedOutputLines) {
    size_t end = output.find('\n', begin);
    if (end == std::string::npos) end = output.size();
    log_(name + " output: " + output.substr(begin, end - begin));
    begin = end + 1;
    ++lines;
  }
  // When the last line has no line feed, begin ends one past the size: for "ab" it is 3, and min
  // brings it back to 2, so 0 bytes count as unlogged.
  const int64_t unlogged =
      static_cast<int64_t>(output.size() - std::min(begin, output.size())) + child->OutputCut();
  if (unlogged > 0) {
    log_(StrFormat("%s output: ... %lld more bytes", name.c_str(),
                   static_cast<long long>(unlogged)));
  }
}

std::vector<std::string> THookRunner::EnvironmentOf(const THookEvent& event) const {
  std::vector<std::string> entries;
  entries.reserve(environment_.size() + event.facts.size());
  for (const std::string& entry : environment_) {
    // An entry without '=' makes find return npos, so the whole entry counts as the name.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    const bool replaced = std::any_of(event.facts.begin(), event.facts.end(),
                                      [name](const auto& fact) { return fact.first == name; });
    if (!replaced) entries.push_back(entry);
  }
  for (const auto& [name, value] : event.facts) entries.push_back(name + "=" + value);
  return entries;
}
