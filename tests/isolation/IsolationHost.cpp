/*
 * isolation_host MODULE MODE: a host process for the test that kills its host. It loads
 * MODULE isolated, prints its worker's pid on a line of its own, and then either waits
 * (MODE "idle") or calls the module's ProcessFrame with no deadline to speak of (MODE "stuck";
 * the isohang fixture never returns from it). The test then kills it with SIGKILL.
 */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "IsolationTestSupport.h"

int main(int argc, char** argv) {
    using namespace android;
    if (argc != 3) {
        fprintf(stderr, "usage: isolation_host MODULE idle|stuck\n");
        return 2;
    }
    WorkerDeadlines deadlines;
    deadlines.processFrameNs = 3600ll * 1000 * 1000 * 1000;
    test::IsolatedModule module(argv[1], deadlines);
    if (!module.load()) return 1;
    printf("%d\n", module.backend().workerPid());
    fflush(stdout);
    if (strcmp(argv[2], "stuck") == 0) {
        test::Nv21Frame frame(64, 48, true);
        module.walkProcessFrame(frame.packet());
    }
    for (;;) pause();
}
