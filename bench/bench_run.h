// What the benchmarks share: timing ours against a floor side by side, and
// running a program as a whole process.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// The counters "floor_ms" (the floor's time an iteration) and "ratio" (our
// time over the floor's), from the seconds both took over all iterations;
// none when nothing was measured.
inline bool report_ratio(benchmark::State& state, double ours_s, double floor_s) {
  if (state.iterations() == 0 || floor_s <= 0) return false;
  state.counters["floor_ms"] = floor_s * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours_s / floor_s;
  return true;
}

// Times `floor` and then `ours` in every iteration (the iteration's time is
// ours); the counters "floor_ms" and "ratio", our time over the floor's.
template <typename Ours, typename Floor>
void side_by_side(benchmark::State& state, Ours ours, Floor floor) {
  using Clock = std::chrono::steady_clock;
  double ours_s = 0, floor_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(floor());
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(ours());
    auto t2 = Clock::now();
    floor_s += std::chrono::duration<double>(t1 - t0).count();
    ours_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  report_ratio(state, ours_s, floor_s);
}

// Runs a program (found on PATH) to completion with this environment plus
// `env`, its output thrown away; false when it could not start or did not
// exit with 0.
inline bool run_quiet(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv_text = args;
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// run_quiet, and the program's peak resident size in KiB (-1 on a failure).
// Measured by GNU time from a process of its own: a child that this process
// spawns directly inherits this process's own peak into its count at exec.
inline long run_measured(const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {}) {
  char name[] = "/tmp/ostrel-bench-rss-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return -1;
  close(fd);
  std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", name};
  timed.insert(timed.end(), args.begin(), args.end());
  long kib = -1;
  if (run_quiet(timed, env)) {
    std::ifstream in(name);
    if (!(in >> kib)) kib = -1;
  }
  std::remove(name);
  return kib;
}

}  // namespace bench
