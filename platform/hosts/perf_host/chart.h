// A PNG line chart of one counter over time.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace perfhost {

struct Sample {
  double seconds = 0;            // since the first sample
  std::optional<double> value;   // none: the collection gave no data (a gap in the line)
};

// Writes the chart to `file`; false with `why` when it cannot.
bool write_chart(const std::string& file, const std::string& title, const std::vector<Sample>& samples,
                 std::string* why);

}  // namespace perfhost
