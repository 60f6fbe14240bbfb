/*
 * The chain's backend factory for a isolation setting: a WorkerBackend for every plug-in the
 * policy names, this process (null: InProcessBackend) for the others.
 */
#ifndef IMAGEEFFECT_ISOLATIONFACTORY_H
#define IMAGEEFFECT_ISOLATIONFACTORY_H

#include "EffectChain.h"
#include "IsolationSettings.h"

namespace android {

/* Null when the policy isolates nothing, so the chain keeps its in-process default. */
EffectChain::BackendFactory isolatingBackendFactory(const IsolationPolicy& policy,
                                                    const WorkerDeadlines& deadlines);

}  // namespace android

#endif  // IMAGEEFFECT_ISOLATIONFACTORY_H
