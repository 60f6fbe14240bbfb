/*
 * Builds the statistics document as a JSON value that copies what it takes, so it stays usable
 * after the plug-ins are unloaded. statisticsJson takes the chain's clients and the recent failed
 * loads, and has pluginFigures and isoTime turn them into entries.
 */
#include "StatisticsJson.h"

#include <time.h>

#include "EffectChain.h"
#include "ImageEffectClient.h"
#include "ImageEffectService.h"
#include "PluginStatistics.h"

namespace android {
namespace camera {

namespace {

using json = nlohmann::ordered_json;

json pluginFigures(ImageEffectClient& client) {
    const PluginStatistics::Snapshot s = client.statistics().snapshot();
    // Times are kept in nanoseconds and given in microseconds: 3000000 ns over 4 timed frames is a
    // mean of 750. With no timed frame the mean is 0, not a division by zero.
    return json{
            {"name", client.getType().c_str()},
            {"offered", s.offered},
            {"processed", s.processed},
            {"stopped", s.stopped},
            {"jpegRequests", s.jpegRequests},
            {"soundRequests", s.soundRequests},
            {"eventsRelayed", s.eventsRelayed},
            {"timedFrames", s.timedFrames},
            {"meanUs", s.timedFrames ? s.totalNs / 1000.0 / s.timedFrames : 0.0},
            {"maxUs", s.maxNs / 1000.0},
            {"p50Us", s.percentileEstimateUs(0.5)},
            {"p99Us", s.percentileEstimateUs(0.99)},
    };
}

/* The wall-clock time as the dump writes it, in UTC and ISO 8601 for a machine. */
std::string isoTime(int64_t realtimeNs) {
    // Whole seconds only; the milliseconds are appended below, cut and not rounded: 1234567890 ns
    // ends in 01.234Z.
    const time_t seconds = static_cast<time_t>(realtimeNs / 1000000000);
    struct tm utc;
    gmtime_r(&seconds, &utc);
    char text[40];
    const size_t length = strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
    snprintf(text + length, sizeof(text) - length, ".%03dZ",
             static_cast<int>(realtimeNs / 1000000 % 1000));
    return text;
}

}  // namespace

json statisticsJson(ImageEffectService& service) {
    // An explicit array, so that no plug-ins gives [] and not null.
    json plugins = json::array();
    // The strong references keep each client alive while its figures are read.
    const Vector<sp<ImageEffectClient>> clients = service.chain()->snapshotClients(nullptr);
    for (size_t i = 0; i < clients.size(); ++i) plugins.push_back(pluginFigures(*clients[i]));
    size_t total = 0;
    json failures = json::array();
    // The call runs once, before the first pass, and fills total.
    for (const ImageEffectService::LoadFailure& f : service.recentLoadFailures(&total)) {
        failures.push_back({{"time", isoTime(f.realtimeNs)},
                            {"name", f.name.c_str()},
                            {"reason", f.reason.c_str()}});
    }
    return json{{"plugins", plugins},
                {"failedLoads", failures},
                {"failedLoadsTotal", total},
                {"sampleEvery", PluginStatistics::kSampleEvery}};
}

}  // namespace camera
}  // namespace android
