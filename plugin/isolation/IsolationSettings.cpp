/*
 * Converts between the text of an isolation setting and the policy it stands for. The text is cut
 * at commas, and each trimmed piece either sets the flag for all or joins a set of names.
 */
#include "IsolationSettings.h"

#include <stdlib.h>

namespace android {

namespace {

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

IsolationPolicy IsolationPolicy::parse(const char* text) {
    IsolationPolicy policy;
    const std::string all = text != nullptr ? text : "";
    size_t start = 0;
    // An empty piece adds nothing, so "b, a,,b" leaves the names a and b.
    while (start <= all.size()) {
        size_t end = all.find(',', start);
        if (end == std::string::npos) end = all.size();
        const std::string name = trimmed(all.substr(start, end - start));
        if (name == "all") {
            policy.all = true;
        } else if (!name.empty()) {
            policy.names.insert(name);
        }
        start = end + 1;
    }
    return policy;
}

IsolationPolicy IsolationPolicy::fromEnvironment() { return parse(getenv("IMAGEEFFECT_ISOLATE")); }

std::string IsolationPolicy::describe() const {
    // The flag wins here, and names given beside it are not printed.
    if (all) return "all";
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty()) out += ',';
        out += name;
    }
    return out;
}

}  // namespace android
