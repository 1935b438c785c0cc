// Work and its bound timed in turns inside one benchmark, so the load of a shared machine weighs
// on both alike. Two ratios: of the summed times, and of the median times, which a few turns
// stretched by preemption (or by a slow disk sync) do not move.
#pragma once
#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

class Turns {
 public:
  using Clock = std::chrono::steady_clock;
  void add_work(Clock::time_point since) { work_.push_back(seconds(since)); }
  void add_bound(Clock::time_point since) { bound_.push_back(seconds(since)); }
  bool empty() const { return work_.empty() || bound_.empty(); }
  double work_mean() const { return sum(work_) / static_cast<double>(std::max<std::size_t>(work_.size(), 1)); }
  double bound_mean() const { return sum(bound_) / static_cast<double>(std::max<std::size_t>(bound_.size(), 1)); }
  double work_median() const { return median(work_); }
  double bound_median() const { return median(bound_); }
  double sum_ratio() const { return sum(bound_) > 0 ? sum(work_) / sum(bound_) : 0; }
  double median_ratio() const { return median(bound_) > 0 ? median(work_) / median(bound_) : 0; }

 private:
  static double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
  }
  static double sum(const std::vector<double>& v) {
    double total = 0;
    for (double x : v) total += x;
    return total;
  }
  static double median(std::vector<double> v) {
    if (v.empty()) return 0;
    auto middle = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), middle, v.end());
    return *middle;
  }
  std::vector<double> work_, bound_;
};

}  // namespace bench
