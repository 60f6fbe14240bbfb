/*
 * Starting, and ending, the worker process of an isolated plug-in.
 *
 * The program is imageeffect-worker, installed in libexec/imageeffect under the prefix and
 * found relative to libimageeffectservice itself (the build tree lays it out the same way), or
 * wherever IMAGEEFFECT_WORKER names. It is started with posix_spawn: it inherits no
 * descriptor but its end of the socketpair (as 3) and the write end of the crash-report pipe
 * (as 4), and the host's whole environment, so the loader's search path (LD_LIBRARY_PATH) is
 * the host's and libplugin_<name>.so is found where the host would find it.
 */
#ifndef IMAGEEFFECT_WORKERLAUNCHER_H
#define IMAGEEFFECT_WORKERLAUNCHER_H

#include <sys/types.h>

#include <string>

#include <android-base/unique_fd.h>

namespace android {

struct WorkerProcess {
    pid_t pid = -1;
    /* The host's end of the socketpair. */
    base::unique_fd socket;
    /* The read end of the crash-report pipe. */
    base::unique_fd report;
};

/* IMAGEEFFECT_WORKER, else the program beside this library's install layout. */
std::string workerProgramPath();

/* Starts a worker for the plug-in `name` (the name goes on its command line, for ps and the
 * log). False with the reason in *reason. */
bool startWorker(const std::string& name, WorkerProcess* worker, std::string* reason);

/* Waits for the worker to end, at most boundNs, then kills it (SIGKILL) and waits for it.
 * Returns the wait status (0, and nothing done, for a pid that is not a process's). */
int reapWorker(pid_t pid, int64_t boundNs);

}  // namespace android

#endif  // IMAGEEFFECT_WORKERLAUNCHER_H
