// The program's commands on the model desktop, over the data folder below
// `root`, for benchmarks that go through the dispatcher as a page does.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "commands/dispatch.h"
#include "config.h"
#include "framework/framework.h"
#include "framework/model/control.h"
#include "framework/model/harness.h"
#include "sys/model/control.h"

namespace bench {

// A fresh model desktop running the built-in configuration; a benchmark
// cannot run without it, so a failed start ends the process.
inline std::unique_ptr<framework::model::RunningApp> start_program(const std::filesystem::path& root) {
  sys::model::control::reset();
  framework::model::control::reset();
  framework::Builder builder;
  builder.invoke_handler = commands::dispatch_invoke;
  auto running = framework::model::start_app(std::move(builder), app::config(), {root});
  if (!running) std::abort();
  return std::move(*running);
}

}  // namespace bench
