#pragma once
// For benchmarks that attach a view: a QApplication around the run, and the
// median of timed runs (the counter median_ms).
#include <benchmark/benchmark.h>

#include <QApplication>

#include <algorithm>
#include <vector>

namespace velmora::bench {

inline double median_ms(std::vector<double> seconds) {
    if (seconds.empty()) return 0;
    const auto mid = seconds.begin() + static_cast<std::ptrdiff_t>(seconds.size() / 2);
    std::nth_element(seconds.begin(), mid, seconds.end());
    return *mid * 1e3;
}

inline int run_with_widgets(int argc, char** argv) {
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace velmora::bench
