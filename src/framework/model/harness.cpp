#include "framework/model/harness.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "framework/app.h"
#include "framework/model/desktop.h"
#include "sys/model/control.h"

namespace framework::model {

struct RunOutcome {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int code = 0;
  std::string error;
};

namespace {

constexpr auto READY_TIMEOUT = std::chrono::seconds(20);
// How long on_loop waits for a task that has not begun: a loop that takes
// longer is stuck, and a desktop request must not hang on it for ever.
constexpr auto LOOP_START_TIMEOUT = std::chrono::seconds(30);

}  // namespace

RunningApp::~RunningApp() {
  if (thread.joinable()) stop_app(*this);
}

namespace {

util::Result<std::unique_ptr<RunningApp>> start_impl(std::function<int(RunOutcome&)> program,
                                                     HarnessOptions options) {
  if (!options.appdata.empty()) control::set_app_data_base(options.appdata);
  sys::model::control::set_real_time(options.real_time);
  auto running = std::make_unique<RunningApp>();
  auto outcome = std::make_shared<RunOutcome>();
  running->outcome = outcome;
  auto line = std::make_shared<std::promise<std::string>>();
  auto line_future = line->get_future();
  control::set_startup_line_sink([line](const std::string& text) {
    try {
      line->set_value(text);
    } catch (...) {
      // a second line (a second application in the same test) is not ours
    }
  });
  running->thread = std::thread([program = std::move(program), outcome] {
    const int code = program(*outcome);
    std::lock_guard<std::mutex> lock(outcome->mu);
    outcome->done = true;
    outcome->code = code;
    outcome->cv.notify_all();
  });
  // Ready once setup has run, unless the program ends first.
  Desktop& d = desktop();
  const auto deadline = std::chrono::steady_clock::now() + READY_TIMEOUT;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(d.mu);
      if (d.ready && d.app != nullptr) {
        running->app = AppHandle{d.app};
        break;
      }
    }
    {
      std::unique_lock<std::mutex> lock(outcome->mu);
      if (outcome->done) {
        const std::string why = outcome->error;
        const int code = outcome->code;
        lock.unlock();
        running->thread.join();
        return util::Error{"the program ended with code " + std::to_string(code) +
                           " before its setup had run" + (why.empty() ? "" : ": " + why)};
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // Its application, when it has one, is asked to exit, so that its
      // thread ends (`running` joins it as it goes). Under the desktop's lock
      // the application is still alive: it leaves the desktop before it ends.
      std::lock_guard<std::mutex> lock(d.mu);
      if (d.app != nullptr) exit(AppHandle{d.app}, 101);
      return util::Error{"the program was not ready within 20 s"};
    }
    std::unique_lock<std::mutex> lock(d.mu);
    d.cv.wait_for(lock, std::chrono::milliseconds(5));
  }
  if (line_future.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
    running->startup_line = nlohmann::json::parse(line_future.get(), nullptr, false);
  }
  return running;
}

}  // namespace

util::Result<std::unique_ptr<RunningApp>> start_app(std::function<int()> program,
                                                    HarnessOptions options) {
  return start_impl([program = std::move(program)](RunOutcome&) { return program(); },
                    std::move(options));
}

util::Result<std::unique_ptr<RunningApp>> start_app(Builder builder, Config config,
                                                    HarnessOptions options) {
  return start_impl(
      [builder = std::move(builder), config = std::move(config)](RunOutcome& outcome) mutable {
        auto r = run(std::move(builder), config);
        if (r) return *r;
        std::lock_guard<std::mutex> lock(outcome.mu);
        outcome.error = r.error().text;
        return 101;
      },
      std::move(options));
}

bool on_loop(AppHandle app, std::function<void()> task) {
  if (app.app == nullptr) return false;
  // Only the task owns the promise: dropped unrun, it breaks it.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  // Queued, begun, or given up by the waiter (then it never runs: it may
  // touch what the waiter owned).
  enum Stage { QUEUED, BEGUN, GIVEN_UP };
  auto stage = std::make_shared<std::atomic<int>>(QUEUED);
  if (!post(app, [done = std::move(done), task = std::move(task), stage] {
        int queued = QUEUED;
        if (!stage->compare_exchange_strong(queued, BEGUN)) return;
        task();
        done->set_value();
      })) {
    return false;
  }
  if (future.wait_for(LOOP_START_TIMEOUT) != std::future_status::ready) {
    int queued = QUEUED;
    if (stage->compare_exchange_strong(queued, GIVEN_UP)) return false;
  }
  try {
    future.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

void drain(AppHandle app) {
  // A task queued last runs after everything queued before it; when the
  // queue is empty once it has run, nothing is left.
  for (int round = 0; round < 1000; ++round) {
    bool empty = false;
    if (!on_loop(app, [&] {
          std::lock_guard<std::mutex> lock(app.app->mu);
          empty = app.app->tasks.empty();
        })) {
      return;
    }
    if (empty) return;
  }
}

int stop_app(RunningApp& running) {
  {
    std::lock_guard<std::mutex> lock(running.outcome->mu);
    if (!running.outcome->done && running.app.app != nullptr) exit(running.app, 0);
  }
  if (running.thread.joinable()) running.thread.join();
  control::set_startup_line_sink(nullptr);
  return running.outcome->code;
}

std::optional<int> wait_for_exit(RunningApp& running, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(running.outcome->mu);
  if (!running.outcome->cv.wait_for(lock, timeout, [&] { return running.outcome->done; })) {
    return std::nullopt;
  }
  lock.unlock();
  if (running.thread.joinable()) running.thread.join();
  return running.outcome->code;
}

}  // namespace framework::model
