// The benchmarks' measuring rule: rows of calls measured interleaved (each round calls every row
// once, in an order of its own), so that a load change on the machine touches every row alike;
// medians and 99th percentiles in microseconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <utility>
#include <vector>

namespace tcmtest {

struct Stats {
  double median = 0, p99 = 0;
};

inline Stats Summarise(std::vector<double> us) {
  if (us.empty()) return {};
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// One row of a table: a call and its times, one per round.
struct Row {
  Row(const char* rowName, std::function<bool()> call) : name(rowName), once(std::move(call)) {}
  const char* name;
  std::function<bool()> once;
  std::vector<double> us;
  int failures = 0;
};

// Every row once per round, after `warmUp` rounds, each round in an order of its own (a fixed
// pseudo-random sequence of shuffles, the same in every run). A row must not always follow the
// same one: a call right after an out-of-process COM call runs while the server and the COM
// channel still finish that call and pays for it (a bare socket row measured slower than the
// library built on it, only because it always came right after the core service's row), and a
// call after a pause finds the server's threads asleep. Shuffled, every row takes each place
// alike often.
inline void MeasureInterleaved(int rounds, const std::vector<Row*>& rows, int warmUp = 50) {
  using Clock = std::chrono::steady_clock;
  std::vector<Row*> order(rows);
  std::mt19937 shuffle(20261215u);
  for (int i = -warmUp; i < rounds; ++i) {
    std::shuffle(order.begin(), order.end(), shuffle);
    for (Row* row : order) {
      const auto t0 = Clock::now();
      const bool good = row->once();
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      if (!good) ++row->failures;
      if (i >= 0) row->us.push_back(us);
    }
  }
}

// Per round: a minus each of `others`.
inline std::vector<double> Share(const Row& a, std::initializer_list<const Row*> others) {
  std::vector<double> d(a.us);
  for (const Row* o : others)
    for (size_t i = 0; i < d.size() && i < o->us.size(); ++i) d[i] -= o->us[i];
  return d;
}

inline void PrintRow(const char* name, const Stats& s) { std::printf("  %-52s %9.1f %9.1f\n", name, s.median, s.p99); }

// Prints each row's failures; their sum.
inline int ReportFailures(std::initializer_list<const Row*> rows) {
  int sum = 0;
  for (const Row* row : rows) {
    if (row->failures) std::printf("WARNING: %d failed calls on %s\n", row->failures, row->name);
    sum += row->failures;
  }
  return sum;
}

}  // namespace tcmtest
