// Console output of a benchmark run, followed by the ratio of each measured piece of work to the
// raw bound of the same work beside it.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Ratio {
    std::string label;  // printed as "ratio <label> <work/bound>"
    std::string work;   // benchmark names
    std::string bound;
  };
  explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const Ratio& ratio : ratios_) {
      auto work = times_.find(ratio.work);
      auto bound = times_.find(ratio.bound);
      if (work != times_.end() && bound != times_.end() && bound->second > 0)
        std::printf("ratio %s %.2f\n", ratio.label.c_str(), work->second / bound->second);
    }
  }

 private:
  std::vector<Ratio> ratios_;
  std::map<std::string, double> times_;
};
