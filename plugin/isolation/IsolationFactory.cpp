/*
 * Turns an isolation policy into a choice made anew for each plug-in name.
 */
#include "IsolationFactory.h"

#include "WorkerBackend.h"

namespace android {

EffectChain::BackendFactory isolatingBackendFactory(const IsolationPolicy& policy,
                                                    const WorkerDeadlines& deadlines) {
    if (!policy.any()) return nullptr;
    // Policy and deadlines are captured by copy, since the factory may outlive the caller's
    // references.
    return [policy, deadlines](const String8& name) -> std::unique_ptr<ModuleBackend> {
        if (!policy.isolates(name.c_str())) return nullptr;
        return std::make_unique<WorkerBackend>(name, deadlines);
    };
}

}  // namespace android
