/*
 * The figures of the service dump's "--stats" (per-plug-in statistics and the last failed
 * loads) as a JSON document, for imageeffect-camera --stats --json: read from the same
 * snapshots the dump prints, with the same derived times (mean, p50 and p99 estimates).
 */
#ifndef IMAGEEFFECT_CAMERA_STATISTICSJSON_H
#define IMAGEEFFECT_CAMERA_STATISTICSJSON_H

#include <nlohmann/json.hpp>

namespace android {

class ImageEffectService;

namespace camera {

/* {"plugins": [{"name", "offered", "processed", ..., "p99Us"}], "failedLoads": [...],
 * "failedLoadsTotal": N, "sampleEvery": K}. */
nlohmann::ordered_json statisticsJson(ImageEffectService& service);

}  // namespace camera
}  // namespace android

#endif  // IMAGEEFFECT_CAMERA_STATISTICSJSON_H
