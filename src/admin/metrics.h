#pragma once
#include <functional>
#include <string>
#include <vector>

namespace quorvel::admin {

// What a scrape of /metrics returns: the event loops' counters (common/counters.h), the
// gauges added here, and the process_* metrics from /proc.
class Metrics {
 public:
  // A gauge read at every scrape, on the admin thread: `read` must be safe to call from any
  // thread and cheap. `name` is complete (e.g. "quorvel_rooms").
  void addGauge(std::string name, std::string help, std::function<double()> read);

  // The whole exposition text.
  std::string render() const;

 private:
  struct Gauge {
    std::string name;
    std::string help;
    std::function<double()> read;
  };
  std::vector<Gauge> gauges_;
};

}  // namespace quorvel::admin
