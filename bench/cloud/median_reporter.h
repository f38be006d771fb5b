#pragma once
// A console reporter that also keeps the median of every benchmark, so a
// program can print the ratios it is run for.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace velmora::cloud::bench {

class MedianReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                medians[r.benchmark_name().substr(0, r.benchmark_name().find("/iterations"))] =
                    r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

}  // namespace velmora::cloud::bench
