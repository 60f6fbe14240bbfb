/*
 * Turns the daemon's command line into the caller's DaemonOptions and supplies its help text. The
 * parser puts in the default paths first, then walks the words with getopt_long, where each option
 * checks its value and stores it at once. What concerns the whole line, stray words and an empty
 * socket path, is checked after the walk. Bad input ends the parse at the first error, which goes
 * back as text in the caller's string; nothing is printed here.
 */
#include "DaemonOptions.h"

#include <getopt.h>
#include <math.h>
#include <string.h>

#include <android-base/parsedouble.h>
#include <android-base/parseint.h>
#include <binder/HostSocketTransport.h>

#include "Options.h"
#include "Pictures.h"

namespace android {
namespace daemon {

namespace {

/* Frames faster than this would only burn the machine: the service's walk is what is shown. */
constexpr unsigned kMaxFps = 1000;

/* A whole number from 1 to max. */
bool parseCount(const char* text, unsigned max, unsigned* value) {
    unsigned parsed = 0;
    // ParseUint takes only an upper bound, so zero is refused separately: with a max of 1000,
    // "1000" passes while "0" and "1001" fail. The caller's value is written only after both
    // checks, so a refused text leaves it as it was.
    if (!base::ParseUint(text, &parsed, max) || parsed == 0) return false;
    *value = parsed;
    return true;
}

/* The camera's size, made even: NV21 carries one chroma pair per 2x2 block. */
bool parseFrameSize(const char* text, uint32_t* width, uint32_t* height) {
    uint32_t w = 0, h = 0;
    // A side of 1 has to be refused before the rounding below, which would make it 0. From 2 up,
    // clearing the lowest bit takes an odd side down by one: 641x481 becomes 640x480, and 3x2
    // becomes 2x2.
    if (!camera::parseSize(text, &w, &h) || w < 2 || h < 2) return false;
    *width = w & ~1u;
    *height = h & ~1u;
    return true;
}

// Codes for the options that have no short letter. They start at 256, above any character value,
// so none can be mistaken for 'i', 'h' or the ':' and '?' that getopt_long returns for errors.
enum {
    OPT_SOCKET = 256,
    OPT_PERMISSIONS,
    OPT_PLUGIN_DIR,
    OPT_FPS,
    OPT_SIZE,
    OPT_OUTPUT,
    OPT_QUALITY,
    OPT_DEATH_SCOPE,
    OPT_ISOLATE,
    OPT_NO_ISOLATE,
    OPT_WATCH,
    OPT_VERSION,
    OPT_PROBE_TIMEOUT,
    OPT_TRACE,
};

// With a null flag field, getopt_long returns the last column, so --input and -i, like --help and
// -h, end in the same case of the switch. The value of --isolate is optional and is taken only
// when joined by '=': in "--isolate blur" the word blur is a stray argument and the parse fails.
// The row of zeros ends the table and must stay last.
const struct option kOptions[] = {
        {"socket", required_argument, nullptr, OPT_SOCKET},
        {"permissions", required_argument, nullptr, OPT_PERMISSIONS},
        {"plugin-dir", required_argument, nullptr, OPT_PLUGIN_DIR},
        {"input", required_argument, nullptr, 'i'},
        {"fps", required_argument, nullptr, OPT_FPS},
        {"size", required_argument, nullptr, OPT_SIZE},
        {"output", required_argument, nullptr, OPT_OUTPUT},
        {"quality", required_argument, nullptr, OPT_QUALITY},
        {"death-scope", required_argument, nullptr, OPT_DEATH_SCOPE},
        {"isolate", optional_argument, nullptr, OPT_ISOLATE},
        {"no-isolate", no_argument, nullptr, OPT_NO_ISOLATE},
        {"trace", required_argument, nullptr, OPT_TRACE},
        {"watch", no_argument, nullptr, OPT_WATCH},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OPT_VERSION},
        {"probe-timeout", required_argument, nullptr, OPT_PROBE_TIMEOUT},
        {nullptr, 0, nullptr, 0},
};

}  // namespace

// Returns false with the reason in *error, which must not be null. By then the options before the
// bad one are already stored, so *options is not to be used after a failure. Fields that no option
// names keep what the caller's object held, apart from the two paths set first. getopt keeps its
// position in process-wide globals, so two parses must not run at the same time.
bool parseDaemonOptions(int argc, char* argv[], DaemonOptions* options, std::string* error) {
    options->socketPath = HostSocketTransport::defaultServiceManagerPath();
    options->permissionsPath = HostSocketTransport::defaultPermissionsPath();
    // Starts the scan at the word after the program's name, wherever an earlier getopt scan may
    // have stopped. With opterr at 0 getopt prints no message of its own, which leaves the wording
    // to *error.
    optind = 1;
    opterr = 0;
    for (;;) {
        const int previous = optind;
        // The leading ':' makes a missing value come back as ':' instead of '?', so the two errors
        // can be told apart. Without a leading '+', GNU getopt goes on past words that are not
        // options and moves them to the end.
        const int option = getopt_long(argc, argv, ":i:h", kOptions, nullptr);
        if (option == -1) break;
        const char* given = previous < argc ? argv[previous] : "";
        switch (option) {
            case OPT_SOCKET: options->socketPath = optarg; break;
            case OPT_PERMISSIONS: options->permissionsPath = optarg; break;
            // Plug-in folders and input pictures add up in the order given, whereas a repeated
            // option with a single value, such as --socket, keeps the last one.
            case OPT_PLUGIN_DIR: options->pluginDirs.push_back(optarg); break;
            case 'i': options->inputs.push_back(optarg); break;
            case OPT_FPS:
                if (!parseCount(optarg, kMaxFps, &options->fps)) {
                    *error = std::string("--fps wants a whole number from 1 to ") +
                             std::to_string(kMaxFps) + ", not '" + optarg + "'";
                    return false;
                }
                break;
            case OPT_SIZE:
                if (!parseFrameSize(optarg, &options->width, &options->height)) {
                    *error = std::string("--size wants WIDTHxHEIGHT, each from 2 to ") +
                             std::to_string(camera::kMaxPictureSide) + ", not '" + optarg + "'";
                    return false;
                }
                break;
            case OPT_OUTPUT: options->outputDir = optarg; break;
            case OPT_QUALITY:
                // Both bounds are inclusive, and ParseInt writes the quality only when the number
                // lies within them.
                if (!base::ParseInt(optarg, &options->jpegQuality, 1, 100)) {
                    *error = std::string("--quality wants 1 to 100, not '") + optarg + "'";
                    return false;
                }
                break;
            case OPT_DEATH_SCOPE:
                if (strcmp(optarg, "app") != 0 && strcmp(optarg, "all") != 0) {
                    *error = std::string("--death-scope wants 'app' or 'all', not '") + optarg +
                             "'";
                    return false;
                }
                // Only the two known words get this far, so one comparison decides: "app" gives
                // true, "all" gives false.
                options->perAppDeathScope = strcmp(optarg, "app") == 0;
                break;
            // optarg is null for a bare --isolate, which then stands for "all". This option and
            // --no-isolate write the same field, so the later one on the line wins.
            case OPT_ISOLATE: options->isolation = optarg != nullptr ? optarg : "all"; break;
            case OPT_NO_ISOLATE: options->isolation.clear(); break;
            case OPT_TRACE:
                // getopt accepts "--trace=" as an option with a value, though an empty one, so the
                // missing file name has to be caught here.
                if (*optarg == '\0') {
                    *error = "--trace needs a file name";
                    return false;
                }
                options->tracePath = optarg;
                break;
            case OPT_WATCH: options->watch = true; break;
            // Help and version only set a flag and the scan goes on, so "--help --fps 0" still
            // fails on the --fps value.
            case 'h': options->help = true; break;
            case OPT_VERSION: options->version = true; break;
            case OPT_PROBE_TIMEOUT:
                // NaN compares false with both bounds and so gets through ParseDouble's range
                // check; isnan catches it. The field already holds the NaN at that point, one more
                // reason to drop the options after a failure.
                if (!base::ParseDouble(optarg, &options->probeTimeoutSeconds, 0.01, 3600.0) ||
                    isnan(options->probeTimeoutSeconds)) {
                    *error = std::string("--probe-timeout wants seconds from 0.01 to 3600, not '") +
                             optarg + "'";
                    return false;
                }
                break;
            case ':': *error = std::string(given) + " needs a value"; return false;
            default: *error = std::string("unknown option ") + given; return false;
        }
    }
    // After the scan optind stands at the first word that is no option, since GNU getopt has moved
    // such words behind the options. "blur --fps 10" therefore stores the rate first and is then
    // refused for blur.
    if (optind < argc) {
        *error = std::string("unexpected argument '") + argv[optind] +
                 "': plug-ins are loaded by apps (imageeffect load NAME), not by the daemon";
        return false;
    }
    // Tested after the loop so that it covers the default path as well as a given one, and only
    // the final value counts: "--socket= --socket /tmp/s" passes.
    if (options->socketPath.empty()) {
        *error = "--socket wants a path";
        return false;
    }
    // Success also covers a line that asks for help or the version, so the caller has to look at
    // those flags before it starts anything.
    return true;
}

// Returns a string literal, which lives as long as the program and must not be freed. The ranges
// and defaults in the text are written by hand: a change to kMaxFps, to the quality or
// probe-timeout checks, or to a default has to be repeated here.
const char* daemonUsage() {
    return "Usage: imageeffectd [OPTION]...\n"
           "The image-effect service as a daemon: it publishes the service on the service\n"
           "manager it runs at a Unix socket, and its camera client pushes frames through the\n"
           "plug-ins that apps load over binder (see 'imageeffect --help'). An app that exits\n"
           "or is killed has the plug-ins it loaded unloaded by the service's death watch;\n"
           "an app whose plug-in another's call unloads or replaces is told so (event 1001).\n"
           "\n"
           "  --socket PATH       where the service manager listens (default:\n"
           "                      $IMAGEEFFECT_SERVICE_SOCKET, else\n"
           "                      $XDG_RUNTIME_DIR/imageeffect/servicemanager, else\n"
           "                      /tmp/imageeffect-$USER/servicemanager)\n"
           "  --permissions FILE  who holds which permission, one \"uid permission\" per line\n"
           "                      (default: $IMAGEEFFECT_PERMISSIONS, else\n"
           "                      /etc/imageeffect/permissions); root and the system uid\n"
           "                      hold every permission\n"
           "  --plugin-dir DIR    also look for libplugin_<name>.so in DIR (repeatable); the\n"
           "                      sample plug-ins that come with the program are always found\n"
           "  -i, --input FILE    frames from this picture, any FFmpeg reads (repeatable: they\n"
           "                      take turns); default: a generated test pattern\n"
           "  --size WxH          size of the test pattern (default 640x480; made even)\n"
           "  --fps N             frames per second, 1 to 1000 (default 30)\n"
           "  --output DIR        where the stills plug-ins ask for are written\n"
           "                      (default ./imageeffectd-out)\n"
           "  --quality N         JPEG quality of the stills, 1 to 100 (default 90)\n"
           "  --death-scope all|app\n"
           "                      what an app's death unloads: the plug-ins it loaded (app,\n"
           "                      the default) or every plug-in, whoever loaded it (all)\n"
           "  --isolate[=NAMES]   run the plug-ins NAMES (a comma list; all without it) each\n"
           "                      in a worker process of its own, so that a crash or a hang\n"
           "                      costs that plug-in only (the default: every plug-in)\n"
           "  --no-isolate        run every plug-in in the daemon's own process\n"
           "  --watch             reload a loaded plug-in when its .so in a plug-in folder is\n"
           "                      written: the apps keep their IImageEffect and its events,\n"
           "                      the parameters they set stay. A build must write a new\n"
           "                      file (as a linker does, or a copy renamed into place): a\n"
           "                      .so overwritten in place while loaded in the daemon can end\n"
           "                      it with SIGBUS. A build that does not load is logged, and\n"
           "                      the plug-in takes no frame until its next build\n"
           "  --probe-timeout S   how long one probe of its plug-in list may take (default 3)\n"
           "  --trace FILE        when it stops, write the timeline of its frames' walks\n"
           "                      through the plug-ins, JPEG requests, lock waits and stills\n"
           "                      to FILE (Chrome trace JSON: open it in ui.perfetto.dev)\n"
           "  -h, --help          this text\n"
           "  --version           the program's version\n"
           "\n"
           "Its dump takes one more argument than the service's: --list [NAME]... [--json]\n"
           "lists the plug-ins in its folders as imageeffect-camera --list does, each probe\n"
           "in a process of its own ('imageeffect list' asks for it; the dump permission).\n"
           "\n"
           "SIGINT or SIGTERM stops it: plug-ins unloaded, the socket removed, exit status 0.\n"
           "Exit status 1: it could not start, or could not write its --trace file at the end\n"
           "(the reason is logged); 2: a bad command line;\n"
           "3: the stop did not end within 10 s of the signal (a plug-in or a call stuck),\n"
           "so the daemon ended without it.\n";
}

}  // namespace daemon
}  // namespace android
