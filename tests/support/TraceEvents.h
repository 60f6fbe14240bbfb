/*
 * A trace file as the tests read it: parsed with nlohmann's JSON (which refuses text that is
 * not valid JSON or not UTF-8), its spans and marks in time order, and the nesting of one
 * span in another on the same thread.
 */
#ifndef IMAGEEFFECT_TEST_TRACEEVENTS_H
#define IMAGEEFFECT_TEST_TRACEEVENTS_H

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace android {
namespace test {

struct TraceEvent {
    std::string name;
    std::string cat;
    std::string plugin;
    char phase = 0;  // 'X' a span, 'i' a mark
    int pid = 0;
    int tid = 0;
    double ts = 0;   // microseconds
    double end = 0;  // ts + dur; ts for a mark
    nlohmann::json args;

    /* Within other's time on the same thread (to the nanosecond the file keeps). */
    bool within(const TraceEvent& other) const {
        constexpr double kSlack = 0.002;
        return tid == other.tid && pid == other.pid && ts >= other.ts - kSlack &&
               end <= other.end + kSlack;
    }
};

struct TraceFileContent {
    std::vector<TraceEvent> events;             // spans and marks, by start time
    std::map<int, std::string> threadNames;     // tid to name
    std::string processName;

    std::vector<TraceEvent> ofCategory(const std::string& cat) const {
        std::vector<TraceEvent> out;
        for (const TraceEvent& e : events) {
            if (e.cat == cat) out.push_back(e);
        }
        return out;
    }
    /* The events of a category within parent, in time order. */
    std::vector<TraceEvent> within(const TraceEvent& parent, const std::string& cat) const {
        std::vector<TraceEvent> out;
        for (const TraceEvent& e : events) {
            if (e.cat == cat && e.within(parent) &&
                !(e.ts == parent.ts && e.end == parent.end && e.cat == parent.cat)) {
                out.push_back(e);
            }
        }
        return out;
    }
    /* The plug-ins' names of those events. */
    static std::vector<std::string> plugins(const std::vector<TraceEvent>& of) {
        std::vector<std::string> names;
        for (const TraceEvent& e : of) names.push_back(e.plugin);
        return names;
    }
};

/* Parses text; a test failure (and false) when it is not a valid trace file. */
inline bool parseTrace(const std::string& text, TraceFileContent* out) {
    nlohmann::json file;
    try {
        file = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        ADD_FAILURE() << "not valid JSON: " << e.what() << "\n" << text.substr(0, 2000);
        return false;
    }
    if (!file.is_object() || !file.contains("traceEvents") || !file["traceEvents"].is_array()) {
        ADD_FAILURE() << "no traceEvents array";
        return false;
    }
    for (const nlohmann::json& e : file["traceEvents"]) {
        const std::string phase = e.at("ph").get<std::string>();
        if (phase == "M") {
            const std::string what = e.at("name").get<std::string>();
            const std::string name = e.at("args").at("name").get<std::string>();
            if (what == "thread_name") out->threadNames[e.at("tid").get<int>()] = name;
            if (what == "process_name") out->processName = name;
            continue;
        }
        TraceEvent event;
        event.phase = phase[0];
        event.name = e.at("name").get<std::string>();
        event.cat = e.at("cat").get<std::string>();
        event.pid = e.at("pid").get<int>();
        event.tid = e.at("tid").get<int>();
        event.ts = e.at("ts").get<double>();
        event.end = event.ts + (phase == "X" ? e.at("dur").get<double>() : 0.0);
        event.args = e.value("args", nlohmann::json::object());
        event.plugin = event.args.value("plugin", std::string());
        out->events.push_back(event);
    }
    // Spans are written as they end; by start, and the enclosing one first at a tie.
    std::stable_sort(out->events.begin(), out->events.end(),
                     [](const TraceEvent& a, const TraceEvent& b) {
                         return a.ts != b.ts ? a.ts < b.ts : a.end > b.end;
                     });
    return true;
}

}  // namespace test
}  // namespace android

#endif  // IMAGEEFFECT_TEST_TRACEEVENTS_H
