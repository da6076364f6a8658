// The benchmarks' measuring rule: rows of calls measured interleaved (each round calls every row
// once, starting one row further on each time), so that a load change on the machine touches
// every row alike; medians and 99th percentiles in microseconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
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

// Every row once per round, after `warmUp` rounds. Each round starts one row further on, so no
// row always follows the same one (a call right after another COM call finds the server's
// threads awake, one after a pause does not).
inline void MeasureInterleaved(int rounds, const std::vector<Row*>& rows, int warmUp = 50) {
  using Clock = std::chrono::steady_clock;
  const size_t k = rows.size();
  for (int i = -warmUp; i < rounds; ++i) {
    for (size_t j = 0; j < k; ++j) {
      Row* row = rows[(static_cast<size_t>(i + warmUp) + j) % k];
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
