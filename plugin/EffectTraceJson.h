/*
 * The workstation's trace recording (EffectTrace.h) written as a file in the Chrome trace
 * event format, which the Perfetto UI (ui.perfetto.dev) and chrome://tracing open: spans as
 * complete events ("X", times in microseconds), marks as instant events ("i"), the process's
 * and threads' names as metadata ("M"). Host only; a device records to the platform's trace.
 */
#ifndef IMAGEEFFECT_EFFECTTRACEJSON_H
#define IMAGEEFFECT_EFFECTTRACEJSON_H

#include <ostream>
#include <string>
#include <vector>

#include "EffectTrace.h"

namespace android {

/* Writes every event recorded so far (and takes them: a second call writes only newer ones)
 * to path, through a file beside it that replaces path only once it is whole. processName
 * names the process in the timeline. False with the reason in *error. *dropped, when given,
 * is the count of events the threads' buffers had no room for. */
bool writeEffectTraceJson(const std::string& path, const std::string& processName,
                          std::string* error, uint64_t* dropped = nullptr);

/* The file's text for the given threads' events, for the writer and its tests. */
void writeEffectTraceJson(std::ostream& out, const std::vector<EffectTraceThread>& threads,
                          int pid, const std::string& processName);

}  // namespace android

#endif  // IMAGEEFFECT_EFFECTTRACEJSON_H
