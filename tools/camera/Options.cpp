/*
 * Turns the command line into a CameraOptions and rejects combinations that cannot run.
 * parseOptions drives getopt_long over kShortOptions and kLongOptions, hands each option to
 * applyOption, which checks and stores that one value, and collects the remaining words as plug-in
 * names. Rules that span several options wait until the whole line has been read, because options
 * and names may come in any order. Errors travel back as one message through the error string, and
 * nothing here prints. The parser works on getopt's global variables, so two parses must not run
 * at the same time.
 */
#include "Options.h"

#include <getopt.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>

#include <android-base/parsedouble.h>
#include <android-base/parseint.h>
#include <android-base/strings.h>

#include "Pictures.h"

namespace android {
namespace camera {

namespace {

// Defaults and limits in this text are typed by hand, so they have to change together with the
// code: the 30 frames of the test pattern are the literal in frameCount, and quality 1 to 100 is
// the pair of bounds in applyOption.
const char kUsage[] =
        "Usage: imageeffect-camera [options] [plugin...]\n"
        "\n"
        "Plays a camera around the image-effect service: the service runs in this process, a\n"
        "camera client pushes frames through it, and an app in another (modelled) process\n"
        "holding the camera permission loads the named plug-ins and prints their events.\n"
        "A plug-in is named without prefix and suffix: blur is libplugin_blur.so. The service\n"
        "offers each frame to the plug-ins in name order, whatever order they are given in.\n"
        "\n"
        "Options:\n"
        "  -i, --input FILE        a picture (PNG, JPEG, any format FFmpeg reads), a clip\n"
        "                          (mp4, mkv, ...) or a V4L2 camera such as /dev/video0 to\n"
        "                          make frames of; repeat for more (frames go round the\n"
        "                          inputs). Default: a test pattern\n"
        "  -n, --frames N          frames to send (default: 30 of the test pattern or of a\n"
        "                          camera, one per picture, every frame of each clip)\n"
        "      --start T           begin each clip T seconds in (e.g. 2.5)\n"
        "      --size WxH          size of the test pattern (default 640x480; 1x1 at least,\n"
        "                          2x2 for nv21)\n"
        "  -f, --format FORMAT     nv21 (default, the Android camera's) or rgba\n"
        "  -s, --set P:KEY=VALUE   set parameter KEY of plug-in P, e.g. --set blur:radius=4\n"
        "  -o, --output DIR        where the pictures go (default imageeffect-camera-out);\n"
        "                          what an earlier run wrote there is removed first (only\n"
        "                          files it listed and nobody changed since)\n"
        "      --video FILE        also write the processed frames as a video; .mkv, .avi\n"
        "                          and .nut are lossless (FFV1), others such as .mp4 H.264\n"
        "      --video-chroma C    the video's colour: 420 (default), NV21's own, stored as\n"
        "                          the frames hold it, or 444, a colour for every pixel\n"
        "  -y, --overwrite         replace a --video or --trace file that exists, and files\n"
        "                          in DIR by this program's names that no earlier run of\n"
        "                          it wrote\n"
        "      --no-overwrite      never replace them (the default: the run refuses to start)\n"
        "      --background COLOR  lay transparent pixels over COLOR, RRGGBB in hex\n"
        "                          (default 000000, black), or none: drop the alpha\n"
        "      --keep-orientation  use pictures as stored, ignoring EXIF orientation\n"
        "      --preview           show the camera's frame and the processed frame live in a\n"
        "                          window; q, Escape or closing it ends the run (a run\n"
        "                          of one frame, e.g. -i photo.jpg, waits for that)\n"
        "      --preview-snapshot FILE  with --preview, write what the window shows of the\n"
        "                          last frame to FILE (a PNG), to check the window\n"
        "  -v, --verbose           show the platform's log lines here too, after \"log: \"\n"
        "      --save-every K      also write every Kth processed frame (default 0: the last\n"
        "                          frame only, so a long run cannot fill the disk; 1: all)\n"
        "  -P, --plugin-dir DIR    look for plug-ins in DIR first; repeat for more\n"
        "      --dump-args ARGS    arguments of the service dump printed at the end,\n"
        "                          e.g. --dump-args \"-v 1\"\n"
        "      --quality Q         JPEG quality of the stills, 1 to 100 (default 90)\n"
        "      --stats             end with the plug-ins' statistics and failed loads\n"
        "      --trace FILE        write the timeline of the run to FILE: each frame's walk\n"
        "                          through the plug-ins, JPEG requests, lock waits, stills\n"
        "                          (Chrome trace JSON: open it in ui.perfetto.dev)\n"
        "      --isolate[=NAMES]   run the plug-ins NAMES (a comma list; all without it) each\n"
        "                          in a worker process of its own: a crash or a hang costs\n"
        "                          that plug-in only (default: $IMAGEEFFECT_ISOLATE, else none)\n"
        "      --watch             reload a loaded plug-in when its .so in a plug-in folder is\n"
        "                          written, keeping its parameters: edit, build, look, with no\n"
        "                          restart. A build must write a new file (as a linker does,\n"
        "                          or a copy renamed into place): a .so overwritten in place\n"
        "                          while loaded can end the run with SIGBUS. A build that does\n"
        "                          not load is reported, and the run goes on without that\n"
        "                          plug-in until its next build\n"
        "      --list [NAME...]    list the plug-ins in the folders searched (--plugin-dir,\n"
        "                          then the program's own) instead of a run: file, exported\n"
        "                          entry points, and the capability, type and parameters the\n"
        "                          module gives when probed (loaded in a process of its own,\n"
        "                          so one that crashes, hangs or does not link is listed with\n"
        "                          the reason); the plug-ins NAME in full\n"
        "      --probe-timeout S   how long one probe of --list may take (default 5)\n"
        "      --json              --list as JSON; with --stats, the statistics at the end\n"
        "                          as JSON on standard output (the run's lines go to\n"
        "                          standard error)\n"
        "  -h, --help              this text\n"
        "      --version           the program's version\n"
        "\n"
        "Writes DIR/before-after.png (the last frame as the camera made it, left, and after\n"
        "the plug-ins, right), DIR/frame-NNNN.png (the last processed frame, and every Kth\n"
        "with --save-every K), DIR/still-NNNN.jpg (every still a plug-in asked the camera to\n"
        "encode, e.g. capture's), DIR/camera.log (the platform's log lines: the service's,\n"
        "the plug-ins' and FFmpeg's; replaced by each run) and DIR/.imageeffect-camera-files\n"
        "(what this run wrote there, so that the next run removes just that).\n"
        "\n"
        "SIGINT (Ctrl-C) or SIGTERM ends the run after the frame in hand: the video is\n"
        "finished, the pictures, the dump and the summary are written as at the end of a run,\n"
        "and the exit status is 4. A second one ends the program at once.\n"
        "\n"
        "Sample plug-ins: grayscale (strength=0..100), mirror (axis=horizontal|vertical),\n"
        "blur (radius=0..64), capture (interval=N frames, sound=0|1).\n"
        "\n"
        "Exit status: 0 on success, 1 when the run fails (a plug-in that does not load, a\n"
        "picture or clip that cannot be read, is damaged or cannot be written, a still that\n"
        "could not be saved), 2 for a bad command line, 3 when SIGINT or SIGTERM came while a\n"
        "plug-in call did not return (the plug-in and the call are named), 4 when SIGINT or\n"
        "SIGTERM stopped the run and what it had made was written. --list: 0, and with NAMEs\n"
        "1 when one is not found or could not be probed.\n";

/* "P:KEY=VALUE"; VALUE may be empty, P and KEY may not. */
bool parseSetting(const std::string& text, std::string* plugin, std::string* key,
                  std::string* value) {
    // The first ':' ends the plug-in name, which can hold none itself, and the first '=' after it
    // ends the key. In "blur:radius=4" the colon is at 4 and the equals sign at 11, so the key is
    // the 11 - 4 - 1 = 6 characters from 5, "radius". Further ':' or '=' characters stay in the
    // value.
    size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    size_t equals = text.find('=', colon + 1);
    if (equals == std::string::npos) return false;
    *plugin = text.substr(0, colon);
    *key = text.substr(colon + 1, equals - colon - 1);
    *value = text.substr(equals + 1);
    // The outputs are already written when this turns out false, so a caller must not use them
    // after a refusal; applyOption passes locals for that reason.
    return isPluginName(*plugin) && !key->empty();
}

/* Long-only options get codes above the characters. */
enum LongOnly {
    // Starting at 256 keeps these codes clear of every character code, and of the 1 that marks a
    // plug-in name. A new code needs a row in kLongOptions and a case in applyOption: without the
    // case the option would be accepted and do nothing, since the switch there has no default.
    kSize = 256,
    kSaveEvery,
    kDumpArgs,
    kQuality,
    kStats,
    kStart,
    kVideo,
    kVideoChroma,
    kTrace,
    kBackground,
    kKeepOrientation,
    kPreview,
    kPreviewSnapshot,
    kIsolate,
    kWatch,
    kNoOverwrite,
    kList,
    kJson,
    kProbeTimeout,
    kVersion,
};

// A row with a null flag pointer makes getopt_long return its last field, so an option with a
// short form carries that letter and both spellings reach the same case. The all-null row ends the
// table for getopt_long and for the loops in longName and refusal.
const struct option kLongOptions[] = {
        {"input", required_argument, nullptr, 'i'},
        {"frames", required_argument, nullptr, 'n'},
        {"size", required_argument, nullptr, kSize},
        {"format", required_argument, nullptr, 'f'},
        {"set", required_argument, nullptr, 's'},
        {"output", required_argument, nullptr, 'o'},
        {"save-every", required_argument, nullptr, kSaveEvery},
        {"plugin-dir", required_argument, nullptr, 'P'},
        {"dump-args", required_argument, nullptr, kDumpArgs},
        {"quality", required_argument, nullptr, kQuality},
        {"stats", no_argument, nullptr, kStats},
        {"isolate", optional_argument, nullptr, kIsolate},
        {"watch", no_argument, nullptr, kWatch},
        {"start", required_argument, nullptr, kStart},
        {"video", required_argument, nullptr, kVideo},
        {"video-chroma", required_argument, nullptr, kVideoChroma},
        {"trace", required_argument, nullptr, kTrace},
        {"background", required_argument, nullptr, kBackground},
        {"keep-orientation", no_argument, nullptr, kKeepOrientation},
        {"preview", no_argument, nullptr, kPreview},
        {"preview-snapshot", required_argument, nullptr, kPreviewSnapshot},
        {"overwrite", no_argument, nullptr, 'y'},
        {"no-overwrite", no_argument, nullptr, kNoOverwrite},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},
        {"list", no_argument, nullptr, kList},
        {"json", no_argument, nullptr, kJson},
        {"probe-timeout", required_argument, nullptr, kProbeTimeout},
        {nullptr, 0, nullptr, 0},
};
/* '-' first: plug-in names come back in place, as code 1, so their order is kept; ':' makes
 * a missing value its own answer. */
const char kShortOptions[] = "-:i:n:f:s:o:P:yvh";

/* The long name of an option code, for messages. */
std::string longName(int code) {
    // Messages name the long form even when the short one was typed: -n 0 is reported as "--frames
    // 0: ...".
    for (const struct option* o = kLongOptions; o->name != nullptr; ++o) {
        if (o->val == code) return std::string("--") + o->name;
    }
    // Reached only for a code without a row in the table; the letters of kShortOptions all have
    // one.
    return std::string("-") + char(code);
}

/* ParseDouble lets NaN through its bounds, which no comparison stops. */
bool parseSeconds(const std::string& text, double* seconds) {
    double parsed = 0;
    // The bounds are inclusive, so 0 passes, while a negative number or infinity does not. The
    // target is written only on success, which leaves the caller's default in place after a
    // refusal.
    if (!base::ParseDouble(text, &parsed, 0.0, 1e7) || isnan(parsed)) return false;
    *seconds = parsed;
    return true;
}

// Both outcomes set compositeAlpha, so the last --background on the line wins: a colour after
// "none" turns compositing on again. "none" leaves the stored background bytes alone.
bool parseColour(const std::string& text, CameraOptions* options) {
    if (text == "none") {
        options->compositeAlpha = false;
        return true;
    }
    // strtoul would also take a sign, leading blanks or a 0x prefix, and would stop quietly at a
    // bad character. Requiring exactly six hex digits first rules that out: "0xff00" has six
    // characters but fails on the 'x'.
    if (text.size() != 6 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
    }
    const unsigned long rgb = strtoul(text.c_str(), nullptr, 16);
    options->compositeAlpha = true;
    // Each cast keeps the lowest eight bits of the shifted number. For ff8000 the bytes are 0xff =
    // 255, then 0xff80 cut to 0x80 = 128, then 0.
    options->background[0] = uint8_t(rgb >> 16);
    options->background[1] = uint8_t(rgb >> 8);
    options->background[2] = uint8_t(rgb);
    return true;
}

// Checks and stores one option. The value is empty both for an option without one and for an
// explicitly empty one such as --video=, which is why the file and folder cases test for empty.
// Only the value itself is judged here; whether it fits the other options is decided at the end of
// parseOptions.
bool applyOption(int code, const std::string& value, CameraOptions* options,
                 std::string* error) {
    const std::string name = longName(code);
    // Returns false so that a case can set the message and leave in one statement.
    auto bad = [&](const char* what) {
        *error = name + " " + value + ": " + what;
        return false;
    };
    switch (code) {
        case 'i':
            if (value.empty()) return bad("needs a file name");
            options->inputs.push_back(value);
            break;
        case 'n':
            // The bounds are long literals because ParseInt deduces one type from the target and
            // both limits. They are inclusive, and a refused value leaves the field as it was.
            if (!base::ParseInt(value, &options->frames, 1L, 1000000L)) {
                return bad("is not a number of frames from 1 to 1000000");
            }
            break;
        case kSize:
            // 1x1 is let through even for nv21, since a later -f rgba may make it valid; checkSize
            // settles that once the line has been read.
            if (!parseSize(value, &options->patternWidth, &options->patternHeight)) {
                return bad("is not a size WxH from 1x1 (2x2 for nv21) to 16384x16384");
            }
            break;
        case 'f':
            if (value == "nv21") {
                options->format = IEPLUGIN_PIXEL_FORMAT_NV21;
            } else if (value == "rgba") {
                options->format = IEPLUGIN_PIXEL_FORMAT_RGBA_8888;
            } else {
                return bad("is not a format (nv21 or rgba)");
            }
            break;
        case 's': {
            std::string plugin, key, setting;
            if (!parseSetting(value, &plugin, &key, &setting)) {
                return bad("is not PLUGIN:KEY=VALUE");
            }
            // Settings are appended per plug-in in the order given, so a key set twice is kept
            // twice. The plug-in need not have been named yet, because checkPlugins compares the
            // two lists at the end.
            options->parameters[plugin].emplace_back(key, setting);
            break;
        }
        case 'o':
            if (value.empty()) return bad("needs a folder");
            options->outputDir = value;
            break;
        case kSaveEvery:
            if (!base::ParseInt(value, &options->saveEvery, 0L, 1000000L)) {
                return bad("is not a number from 0 to 1000000");
            }
            break;
        case 'P':
            if (value.empty()) return bad("needs a folder");
            if (value.find(':') != std::string::npos) {
                return bad("cannot be on the loader's search path: it holds a ':'");
            }
            options->pluginDirs.push_back(value);
            break;
        case kDumpArgs:
            // Replaces the words of an earlier --dump-args instead of adding to them. Quotes
            // inside the value have no meaning: "-v 1" becomes the two words "-v" and "1".
            options->dumpArgs = splitWords(value);
            break;
        case kQuality:
            if (!base::ParseInt(value, &options->jpegQuality, 1, 100)) {
                return bad("is not a quality from 1 to 100");
            }
            break;
        case kStart:
            if (!parseSeconds(value, &options->startSeconds)) {
                return bad("is not a time in seconds, 0 or more");
            }
            break;
        case kVideo:
            if (value.empty()) return bad("needs a file name");
            options->videoPath = value;
            break;
        case kVideoChroma:
            if (value != "420" && value != "444") return bad("is neither 420 nor 444");
            options->videoFullChroma = value == "444";
            break;
        case kTrace:
            if (value.empty()) return bad("needs a file name");
            options->tracePath = value;
            break;
        case kBackground:
            if (!parseColour(value, options)) {
                return bad("is not a colour RRGGBB in hex, nor none");
            }
            break;
        case kPreviewSnapshot:
            if (value.empty()) return bad("needs a file name");
            options->previewSnapshot = value;
            break;
        case kStats:
            options->statistics = true;
            break;
        case kIsolate:
            options->isolate = true;
            // Reads optarg itself because value can't tell a missing argument from an empty one:
            // plain --isolate gives "all", --isolate= gives an empty list. An optional argument
            // must be attached with '=', so in "--isolate blur" the word blur is a plug-in name
            // and isolation is "all".
            options->isolation = optarg != nullptr ? optarg : "all";
            break;
        case kWatch:
            options->watch = true;
            break;
        case kKeepOrientation:
            options->keepOrientation = true;
            break;
        case kPreview:
            options->preview = true;
            break;
        case 'y':
            options->overwrite = true;
            break;
        case kNoOverwrite:
            // Kept apart from overwrite rather than clearing it, so that parseOptions can notice
            // both being given, in either order.
            options->neverOverwrite = true;
            break;
        case 'v':
            options->verbose = true;
            break;
        case 'h':
            options->help = true;
            break;
        case kVersion:
            options->version = true;
            break;
        case kList:
            options->list = true;
            break;
        case kJson:
            options->json = true;
            break;
        case kProbeTimeout:
            // parseSeconds allows 0 and anything up to 1e7, so the narrower range is tested
            // afterwards: 0 and 4000 both pass it and are refused here. By then the field already
            // holds the refused number, which does no harm as long as the caller drops the options
            // on failure.
            if (!parseSeconds(value, &options->probeTimeoutSeconds) ||
                !(options->probeTimeoutSeconds > 0) || options->probeTimeoutSeconds > 3600) {
                return bad("is not a time in seconds above 0, at most 3600");
            }
            break;
    }
    return true;
}

/* The message for what getopt_long refused in argv[index]. */
std::string refusal(int code, int argc, char* const argv[], int index) {
    // For a long option, getopt_long has already moved optind past the argument it refuses, so the
    // text is one place before index. The range test keeps the lookup inside argv.
    const std::string arg = index > 0 && index <= argc ? argv[index - 1] : "";
    if (code == ':') {
        // A value left out: name the option by its long form.
        const int shortCode = optopt;
        // optopt holds the option's code, which for a long-only option is its LongOnly number;
        // longName turns either kind into the name to show. "--size" as the last word gives
        // "--size needs a value".
        if (shortCode != 0) return longName(shortCode) + " needs a value";
        return arg.substr(0, arg.find('=')) + " needs a value";
    }
    if (arg.compare(0, 2, "--") == 0) {
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        // getopt_long answers '?' both for an unknown name and for a value given to an option that
        // takes none. Looking the name up again tells them apart: "--stats=1" gives "--stats takes
        // no value".
        for (const struct option* o = kLongOptions; o->name != nullptr; ++o) {
            if (name == std::string("--") + o->name && o->has_arg == no_argument &&
                equals != std::string::npos) {
                return name + " takes no value";
            }
        }
        return "unknown option " + arg;
    }
    return std::string("unknown option -") + char(optopt);
}

// Runs after the whole line is read because it depends on two options, --size and -f, that may
// come in either order.
bool checkSize(const CameraOptions& options, std::string* error) {
    if (options.format == IEPLUGIN_PIXEL_FORMAT_NV21 &&
        (options.patternWidth < 2 || options.patternHeight < 2)) {
        *error = "--size " + std::to_string(options.patternWidth) + "x" +
                 std::to_string(options.patternHeight) +
                 " is too small for an NV21 frame (2x2 at least); -f rgba takes any size";
        return false;
    }
    return true;
}

// Every name must be well formed and appear once, and every --set must refer to one of them. The
// first problem found is the one reported.
bool checkPlugins(const CameraOptions& options, std::string* error) {
    std::set<std::string> seen;
    for (const std::string& name : options.plugins) {
        if (!isPluginName(name)) {
            *error = "'" + name + "' is not a plug-in name (letters, digits, '_' and '-')";
            return false;
        }
        // insert reports false in its second member when the name was already in the set, so one
        // call both records the name and finds a repeat.
        if (!seen.insert(name).second) {
            *error = "plug-in '" + name + "' is named twice";
            return false;
        }
    }
    // Needs the complete set from the loop above. A misspelled plug-in in --set thus stops the run
    // instead of having its parameter silently ignored.
    for (const auto& entry : options.parameters) {
        if (seen.count(entry.first) == 0) {
            *error = "--set " + entry.first + ":...: no plug-in '" + entry.first +
                     "' is named on the command line";
            return false;
        }
    }
    return true;
}

}  // namespace

// Accepts WxH with either case of x, each side from 1 to kMaxPictureSide. The outputs are written
// only when both sides are good, so a refused text leaves the earlier size standing.
bool parseSize(const std::string& text, uint32_t* width, uint32_t* height) {
    size_t x = text.find_first_of("xX");
    uint32_t w = 0, h = 0;
    // The text is split at the first x and ParseUint must consume each piece entirely, so "640x",
    // "x480" and "640x480x2" all fail. Zero needs its own test because ParseUint has only an upper
    // limit.
    if (x == std::string::npos || !base::ParseUint(text.substr(0, x), &w, kMaxPictureSide) ||
        !base::ParseUint(text.substr(x + 1), &h, kMaxPictureSide) || w == 0 || h == 0) {
        return false;
    }
    *width = w;
    *height = h;
    return true;
}

// A frames value of 0 or less counts as not given; --frames cannot store one, as its lower bound
// is 1. Without it the answer is 30 when there are no inputs, otherwise one per input, so three -i
// options give 3.
long CameraOptions::frameCount() const {
    if (frames > 0) return frames;
    return inputs.empty() ? 30 : static_cast<long>(inputs.size());
}

// The ranges are spelled out so that the answer does not depend on the locale. Dots, slashes and
// colons are refused, so neither a file name such as libplugin_blur.so nor a path passes, and a
// name cannot hold the ':' that parseSetting splits at.
bool isPluginName(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Splits at any run of whitespace. Leading and trailing blanks leave no words, and an empty or
// blank text gives an empty list.
std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words = base::Split(text, " \t\n\v\f\r");
    // Split keeps the empty pieces between two blanks.
    words.erase(std::remove(words.begin(), words.end(), std::string()), words.end());
    return words;
}

// Single values are overwritten by a later option, while inputs, plug-in folders, settings and
// names accumulate, so options should be a fresh object for each parse. On false, error holds the
// message and options keeps whatever was applied before the bad argument.
bool parseOptions(int argc, char* const argv[], CameraOptions* options, std::string* error) {
    // getopt_long keeps its place in globals: start afresh (0 also re-reads the GNU
    // settings), and say nothing itself, the caller prints the message.
    optind = 0;
    opterr = 0;
    while (true) {
        const int code = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
        if (code == -1) break;
        if (code == 1) {
            options->plugins.push_back(optarg);
            continue;
        }
        // optind is passed on straight after the failing call, because refusal needs it, together
        // with the global optopt, as that call left them.
        if (code == '?' || code == ':') {
            *error = refusal(code, argc, argv, optind);
            return false;
        }
        // optarg is null for an option without a value, and a std::string must not be built from a
        // null pointer.
        if (!applyOption(code, optarg != nullptr ? optarg : "", options, error)) return false;
    }
    // After "--", the rest are names whatever they look like.
    for (int i = optind; i < argc; ++i) options->plugins.push_back(argv[i]);
    // Help and version skip the checks below, so they work beside a combination that could not
    // run. A malformed option still fails first, wherever it stands, because the loop reads the
    // whole line before this point.
    if (options->help || options->version) return true;
    if (options->json && !options->list && !options->statistics) {
        *error = "--json goes with --list or --stats";
        return false;
    }
    if (options->overwrite && options->neverOverwrite) {
        *error = "-y (--overwrite) and --no-overwrite say the opposite: give one of them";
        return false;
    }
    // The size is checked first and the && stops there on failure, so the plug-in check can't
    // overwrite its message.
    return checkSize(*options, error) && checkPlugins(*options, error);
}

// The text has static storage: it stays valid for the whole run and the caller must not free it.
const char* usageText() {
    return kUsage;
}

}  // namespace camera
}  // namespace android
