/*
 * The benchmark's entry: Google Benchmark's usual flags, plus an exit status that fails when a
 * case could not measure what it claims (a skipped case, such as a sample that is not built,
 * does not fail the run).
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include "BenchEnvironment.h"

int main(int argc, char** argv) {
    // Read when the service is created: the one plug-in isolated is the one the isolated
    // cases load, whatever the shell asks for, so every other case measures its plug-ins in
    // this process as its row says.
    setenv("IMAGEEFFECT_ISOLATE", bench::kIsolatedModule, 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    // Noted before any case switches the statistics, so each case can put the default back.
    bench::statisticsDefault();
    benchmark::RunSpecifiedBenchmarks();
    bench::Environment::shutdown();
    benchmark::Shutdown();
    for (const std::string& failure : bench::failures()) {
        fprintf(stderr, "%s: %s\n", program_invocation_short_name, failure.c_str());
    }
    return bench::failures().empty() ? 0 : 1;
}
