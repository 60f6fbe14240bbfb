#include "EffectTraceJson.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

namespace android {

namespace {

using nlohmann::json;

/* Microseconds, the format's unit, keeping the nanoseconds as the fraction. */
double micros(int64_t ns) { return static_cast<double>(ns) / 1000.0; }

/* Any text (a module's name holds whatever its file name held) as a valid JSON string:
 * bytes that are not UTF-8 become U+FFFD, control characters are escaped. */
std::string dumped(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json eventJson(const EffectTraceEvent& event, int pid, int tid) {
    const std::string subject = EffectTrace::textOf(event.subject);
    json args = json::object();
    if (!subject.empty()) args["plugin"] = subject;
    if (event.argName != nullptr) {
        if (event.argText != nullptr) {
            args[event.argName] = event.argText;
        } else {
            args[event.argName] = event.argValue;
        }
    }
    json out = {
            {"name", subject.empty() ? std::string(event.label)
                                     : std::string(event.label) + " " + subject},
            {"cat", event.label},
            {"pid", pid},
            {"tid", tid},
            {"ts", micros(event.startNs)},
            {"args", args},
    };
    if (event.durationNs >= 0) {
        out["ph"] = "X";
        out["dur"] = micros(event.durationNs);
    } else {
        out["ph"] = "i";
        out["s"] = "t";  // a mark on its thread's track
    }
    return out;
}

json nameJson(const char* what, int pid, int tid, const std::string& name) {
    json out = {{"name", what}, {"ph", "M"}, {"pid", pid}, {"args", {{"name", name}}}};
    if (tid != 0) out["tid"] = tid;
    return out;
}

}  // namespace

void writeEffectTraceJson(std::ostream& out, const std::vector<EffectTraceThread>& threads,
                          int pid, const std::string& processName) {
    // One event a line, each written as it is made: a long run's file is never built whole
    // in memory.
    out << "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n"
        << dumped(nameJson("process_name", pid, 0, processName));
    uint64_t dropped = 0;
    for (const EffectTraceThread& thread : threads) {
        out << ",\n" << dumped(nameJson("thread_name", pid, thread.tid, thread.name));
        for (const EffectTraceEvent& event : thread.events) {
            out << ",\n" << dumped(eventJson(event, pid, thread.tid));
        }
        dropped += thread.dropped;
    }
    out << "\n],\"otherData\":" << dumped(json{{"droppedEvents", dropped}}) << "}\n";
}

bool writeEffectTraceJson(const std::string& path, const std::string& processName,
                          std::string* error, uint64_t* dropped) {
    const std::vector<EffectTraceThread> threads = EffectTrace::collect();
    if (dropped != nullptr) {
        *dropped = 0;
        for (const EffectTraceThread& thread : threads) *dropped += thread.dropped;
    }
    const std::string part = path + ".part";
    std::ofstream file(part, std::ios::binary | std::ios::trunc);
    if (!file) {
        *error = part + ": " + strerror(errno);
        return false;
    }
    writeEffectTraceJson(file, threads, static_cast<int>(getpid()), processName);
    file.close();
    if (!file) {
        *error = part + ": " + strerror(errno);
        unlink(part.c_str());
        return false;
    }
    if (rename(part.c_str(), path.c_str()) != 0) {
        *error = path + ": " + strerror(errno);
        unlink(part.c_str());
        return false;
    }
    return true;
}

}  // namespace android
