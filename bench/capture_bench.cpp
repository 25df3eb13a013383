// From a clipboard change on the model desktop to the payload on the clip
// channel, through the listener window, the wake channel and the reader
// (capture::start, as the program runs), against a floor measured in the
// same iterations: the same change, then the same formats read directly
// (one open, the blocks, the UTF-16 conversion or bitmap decoding, close).
//
// Counters: "median_us" of our path, "floor_us" of the floor, and "ratio"
// our median over the floor's (goal: at most 1.5; for a 10 KB text also
// under 1000 us).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "sys/model/control.h"

namespace {

namespace ctl = sys::model::control;
using Clock = std::chrono::steady_clock;

capture::ClipReceiver& receiver() {
  static capture::ClipReceiver clips = [] {
    ctl::reset();
    const std::uint32_t pid = ctl::add_process(u"C:\\Windows\\System32\\notepad.exe");
    ctl::set_foreground(ctl::add_window(pid, u"notes.txt - Notepad"));
    capture::ClipReceiver r = capture::start();
    if (!ctl::wait_for_listeners(1, std::chrono::seconds(10))) std::abort();
    return r;
  }();
  return clips;
}

std::u16string text_of(std::size_t bytes, int variant) {
  std::u16string t;
  const std::u16string word = u"clipboard text " + std::u16string(1, char16_t(u'a' + variant % 26));
  while (t.size() * 2 < bytes) t += word;
  t.resize(bytes / 2);
  return t;
}

std::string dib_of(std::uint32_t w, std::uint32_t h, int variant) {
  std::string b(124 + std::size_t(w) * h * 4, char(variant));
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = char((v >> (8 * i)) & 0xFF);
  };
  for (std::size_t i = 0; i < 124; ++i) b[i] = 0;
  put(0, 124);
  put(4, w);
  put(8, h);
  b[12] = 1;
  b[14] = 32;
  put(16, 3);
  put(40, 0x00FF0000);
  put(44, 0x0000FF00);
  put(48, 0x000000FF);
  put(52, 0xFF000000);
  return b;
}

enum class Kind { Text, Rich, Image };

// What the floor reads of each kind: the formats capture_once would read.
std::size_t read_directly(Kind kind, std::uint32_t html_format) {
  if (!sys::open_clipboard(0)) std::abort();
  std::size_t n = 0;
  auto with = [&](std::uint32_t format, auto&& use) {
    const sys::Memory m = sys::get_clipboard_data(format);
    if (!m) return;
    const std::size_t size = sys::global_size(m);
    const char* p = static_cast<const char*>(sys::global_lock(m));
    if (p) use(std::string_view(p, size));
    sys::global_unlock(m);
  };
  if (kind == Kind::Image) {
    with(sys::CF_DIBV5, [&](std::string_view b) { n += capture::parse_dib(b)->rgba.size(); });
  } else {
    with(sys::CF_UNICODETEXT, [&](std::string_view b) { n += capture::decode_unicode_text(b).size(); });
    if (kind == Kind::Rich) {
      with(html_format, [&](std::string_view b) { n += std::string(capture::extract_html(b)).size(); });
    }
  }
  sys::close_clipboard();
  return n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void run(benchmark::State& state, Kind kind) {
  auto& clips = receiver();
  const std::size_t bytes = std::size_t(state.range(0));
  const std::uint32_t html_format = sys::register_clipboard_format(u"HTML Format");
  std::vector<double> ours, floor;
  int variant = 0;
  auto make_copy = [&](int v) {
    ctl::Copy c;
    if (kind == Kind::Image) {
      c.dib = dib_of(std::uint32_t(bytes), std::uint32_t(bytes) * 9 / 16, v);
    } else {
      c.text = text_of(bytes, v);
      if (kind == Kind::Rich) {
        std::string body(c.text->begin(), c.text->end());
        c.html = ctl::html_format_block("<html><body><p>" + body + "</p></body></html>");
      }
    }
    return c;
  };
  for (auto _ : state) {
    // Prepared outside the timed parts: what another program would hold.
    const ctl::Copy a = make_copy(variant++);
    const ctl::Copy b = make_copy(variant++);

    auto t0 = Clock::now();
    ctl::copy(a);
    auto clip = clips.recv();
    auto t1 = Clock::now();
    if (!clip) std::abort();
    benchmark::DoNotOptimize(clip->content.size());

    // The reader lets the floor's change pass unread, as it does the
    // program's own paste, so the two never contend for the clipboard.
    capture::IGNORE_NEXT.store(true);
    auto t2 = Clock::now();
    ctl::copy(b);
    benchmark::DoNotOptimize(read_directly(kind, html_format));
    auto t3 = Clock::now();

    const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
    ours.push_back(us);
    floor.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
    state.SetIterationTime(us / 1e6);
    while (capture::IGNORE_NEXT.load()) std::this_thread::yield();
  }
  const double m = median(ours), f = median(floor);
  state.counters["median_us"] = m;
  state.counters["floor_us"] = f;
  state.counters["ratio"] = f > 0 ? m / f : 0;
}

// capture_once on the benchmark's own thread: the reading alone, without
// the two thread hand-offs (listener to reader, reader to writer) that the
// path above pays on every change whatever its size.
void BM_CaptureOnceText(benchmark::State& state) {
  receiver();
  const std::size_t bytes = std::size_t(state.range(0));
  std::vector<double> ours, floor;
  int variant = 0;
  for (auto _ : state) {
    ctl::Copy a, b;
    a.text = text_of(bytes, variant++);
    b.text = text_of(bytes, variant++);
    // Keep the reader thread out of it: both changes pass it unread.
    capture::IGNORE_NEXT.store(true);
    auto t0 = Clock::now();
    ctl::copy(a);
    auto clip = capture::capture_once();
    auto t1 = Clock::now();
    if (!clip) std::abort();
    while (capture::IGNORE_NEXT.load()) std::this_thread::yield();
    capture::IGNORE_NEXT.store(true);
    auto t2 = Clock::now();
    ctl::copy(b);
    benchmark::DoNotOptimize(read_directly(Kind::Text, 0));
    auto t3 = Clock::now();
    while (capture::IGNORE_NEXT.load()) std::this_thread::yield();
    const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
    ours.push_back(us);
    floor.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
    state.SetIterationTime(us / 1e6);
  }
  const double m = median(ours), f = median(floor);
  state.counters["median_us"] = m;
  state.counters["floor_us"] = f;
  state.counters["ratio"] = f > 0 ? m / f : 0;
}

void BM_CaptureText(benchmark::State& state) { run(state, Kind::Text); }
void BM_CaptureRich(benchmark::State& state) { run(state, Kind::Rich); }
void BM_CaptureImage(benchmark::State& state) { run(state, Kind::Image); }

BENCHMARK(BM_CaptureOnceText)->Arg(100)->Arg(10 * 1024)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CaptureText)->Arg(100)->Arg(10 * 1024)->Arg(1024 * 1024)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CaptureRich)->Arg(10 * 1024)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CaptureImage)->Arg(1920)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
