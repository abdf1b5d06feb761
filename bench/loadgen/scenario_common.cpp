/*
 * Copies a run's settings into its report, so that results can be told apart by label, scenario
 * and load.
 */
#include <string>

#include "scenario.h"

namespace quorvel::bench {

void reportCommon(Report& report, const Options& options) {
  if (!options.label.empty()) report.set("label", options.label);
  std::string scenario = options.scenario;
  // Tested before tls, so "-rawtls" wins when both flags are set.
  if (options.rawTls) scenario += "-rawtls";
  else if (options.tls) scenario += "-tls";
  report.set("scenario", scenario);
  report.set("clients", options.clients);
  report.set("rate", options.rate);
  report.set("size", options.size);
  report.set("duration_s", options.duration);
  report.set("concurrency", options.concurrency);
}

}  // namespace quorvel::bench
