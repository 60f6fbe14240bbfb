#include "TraceFile.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <string.h>
#include <unistd.h>

#include "EffectTrace.h"
#include "EffectTraceJson.h"

namespace android {
namespace camera {

bool TraceFile::start(std::string* error) {
    if (!wanted()) return true;
    // The file the writer goes through, made and removed now: a folder that is not there or
    // not writable fails here, before the first frame.
    const std::string part = mPath + ".part";
    const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "--trace " + mPath + ": " + strerror(errno);
        return false;
    }
    close(fd);
    unlink(part.c_str());
    EffectTrace::start();
    return true;
}

bool TraceFile::finish(const std::string& processName, std::string* written,
                       std::string* error) {
    if (!wanted()) return true;
    EffectTrace::stop();
    uint64_t dropped = 0;
    if (!writeEffectTraceJson(mPath, processName, error, &dropped)) {
        *error = "--trace " + *error;
        return false;
    }
    *written = "trace written to " + mPath +
               " (open it in https://ui.perfetto.dev or chrome://tracing)";
    if (dropped > 0) {
        *written += "; " + std::to_string(dropped) +
                    " events were left out, over the limit a thread keeps";
    }
    return true;
}

}  // namespace camera
}  // namespace android
