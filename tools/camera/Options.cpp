#include "Options.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <set>

namespace android {
namespace camera {

namespace {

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
        "  -i, --input FILE        a PNG or JPEG picture to make frames of; repeat for more\n"
        "                          (frames go round the files). Default: a test pattern\n"
        "  -n, --frames N          frames to send (default: 30 of the test pattern, or one\n"
        "                          per input file)\n"
        "      --size WxH          size of the test pattern (default 640x480)\n"
        "  -f, --format FORMAT     nv21 (default, the Android camera's) or rgba\n"
        "  -s, --set P:KEY=VALUE   set parameter KEY of plug-in P, e.g. --set blur:radius=4\n"
        "  -o, --output DIR        where the pictures go (default imageeffect-camera-out)\n"
        "      --save-every K      write every Kth processed frame (default 1; 0: the last)\n"
        "  -P, --plugin-dir DIR    look for plug-ins in DIR first; repeat for more\n"
        "      --dump-args ARGS    arguments of the service dump printed at the end,\n"
        "                          e.g. --dump-args \"-v 1\"\n"
        "      --quality Q         JPEG quality of the stills, 1 to 100 (default 90)\n"
        "      --stats             end with the plug-ins' statistics and failed loads\n"
        "  -h, --help              this text\n"
        "\n"
        "Writes DIR/before-after.png (the last frame as the camera made it, left, and after\n"
        "the plug-ins, right), DIR/frame-NNNN.png (processed frames) and DIR/still-NNNN.jpg\n"
        "(stills a plug-in asked the camera to encode, e.g. capture's).\n"
        "\n"
        "Sample plug-ins: grayscale (strength=0..100), mirror (axis=horizontal|vertical),\n"
        "blur (radius=0..64), capture (interval=N frames, sound=0|1).\n"
        "\n"
        "Exit status: 0 on success, 1 when the run fails (a plug-in that does not load, a\n"
        "picture that cannot be read or written), 2 for a bad command line.\n";

bool parseLong(const std::string& text, long min, long max, long* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long parsed = strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < min || parsed > max) return false;
    *value = parsed;
    return true;
}

bool parseSize(const std::string& text, uint32_t* width, uint32_t* height) {
    size_t x = text.find_first_of("xX");
    long w = 0, h = 0;
    if (x == std::string::npos || !parseLong(text.substr(0, x), 1, 16384, &w) ||
        !parseLong(text.substr(x + 1), 1, 16384, &h)) {
        return false;
    }
    *width = static_cast<uint32_t>(w);
    *height = static_cast<uint32_t>(h);
    return true;
}

/* "P:KEY=VALUE"; VALUE may be empty, P and KEY may not. */
bool parseSetting(const std::string& text, std::string* plugin, std::string* key,
                  std::string* value) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    size_t equals = text.find('=', colon + 1);
    if (equals == std::string::npos) return false;
    *plugin = text.substr(0, colon);
    *key = text.substr(colon + 1, equals - colon - 1);
    *value = text.substr(equals + 1);
    return isPluginName(*plugin) && !key->empty();
}

struct KnownOption {
    const char* shortName;
    const char* longName;
    bool takesValue;
};

const KnownOption kOptions[] = {
        {"-i", "--input", true},     {"-n", "--frames", true},      {nullptr, "--size", true},
        {"-f", "--format", true},    {"-s", "--set", true},         {"-o", "--output", true},
        {nullptr, "--save-every", true}, {"-P", "--plugin-dir", true},
        {nullptr, "--dump-args", true},  {nullptr, "--quality", true}, {"-h", "--help", false},
        {nullptr, "--stats", false},
};

/* Finds the option that arg names, splitting "--name=value". */
const KnownOption* findOption(const std::string& arg, std::string* inlineValue, bool* hasInline) {
    std::string name = arg;
    *hasInline = false;
    if (arg.compare(0, 2, "--") == 0) {
        size_t equals = arg.find('=');
        if (equals != std::string::npos) {
            name = arg.substr(0, equals);
            *inlineValue = arg.substr(equals + 1);
            *hasInline = true;
        }
    }
    for (const KnownOption& known : kOptions) {
        if ((known.shortName != nullptr && name == known.shortName) || name == known.longName) {
            return &known;
        }
    }
    return nullptr;
}

bool applyOption(const KnownOption& known, const std::string& value, CameraOptions* options,
                 std::string* error) {
    const std::string name = known.longName;
    auto bad = [&](const char* what) {
        *error = name + " " + value + ": " + what;
        return false;
    };
    if (name == "--input") {
        if (value.empty()) return bad("needs a file name");
        options->inputs.push_back(value);
    } else if (name == "--frames") {
        if (!parseLong(value, 1, 1000000, &options->frames)) {
            return bad("is not a number of frames from 1 to 1000000");
        }
    } else if (name == "--size") {
        if (!parseSize(value, &options->patternWidth, &options->patternHeight)) {
            return bad("is not a size WxH from 1x1 to 16384x16384");
        }
    } else if (name == "--format") {
        if (value == "nv21") {
            options->format = IEPLUGIN_PIXEL_FORMAT_NV21;
        } else if (value == "rgba") {
            options->format = IEPLUGIN_PIXEL_FORMAT_RGBA_8888;
        } else {
            return bad("is not a format (nv21 or rgba)");
        }
    } else if (name == "--set") {
        std::string plugin, key, setting;
        if (!parseSetting(value, &plugin, &key, &setting)) {
            return bad("is not PLUGIN:KEY=VALUE");
        }
        options->parameters[plugin].emplace_back(key, setting);
    } else if (name == "--output") {
        if (value.empty()) return bad("needs a folder");
        options->outputDir = value;
    } else if (name == "--save-every") {
        if (!parseLong(value, 0, 1000000, &options->saveEvery)) {
            return bad("is not a number from 0 to 1000000");
        }
    } else if (name == "--plugin-dir") {
        if (value.empty()) return bad("needs a folder");
        if (value.find(':') != std::string::npos) {
            return bad("cannot be on the loader's search path: it holds a ':'");
        }
        options->pluginDirs.push_back(value);
    } else if (name == "--dump-args") {
        options->dumpArgs = splitWords(value);
    } else if (name == "--quality") {
        long quality = 0;
        if (!parseLong(value, 1, 100, &quality)) return bad("is not a quality from 1 to 100");
        options->jpegQuality = static_cast<int>(quality);
    }
    return true;
}

bool checkPlugins(const CameraOptions& options, std::string* error) {
    std::set<std::string> seen;
    for (const std::string& name : options.plugins) {
        if (!isPluginName(name)) {
            *error = "'" + name + "' is not a plug-in name (letters, digits, '_' and '-')";
            return false;
        }
        if (!seen.insert(name).second) {
            *error = "plug-in '" + name + "' is named twice";
            return false;
        }
    }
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

long CameraOptions::frameCount() const {
    if (frames > 0) return frames;
    return inputs.empty() ? 30 : static_cast<long>(inputs.size());
}

bool isPluginName(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    size_t at = 0;
    while (true) {
        at = text.find_first_not_of(" \t\n", at);
        if (at == std::string::npos) break;
        size_t end = text.find_first_of(" \t\n", at);
        words.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end;
    }
    return words;
}

bool parseOptions(int argc, char* const argv[], CameraOptions* options, std::string* error) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            options->plugins.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        std::string value;
        bool hasInline = false;
        const KnownOption* known = findOption(arg, &value, &hasInline);
        if (known == nullptr) {
            *error = "unknown option " + arg;
            return false;
        }
        if (!known->takesValue) {
            if (hasInline) {
                *error = std::string(known->longName) + " takes no value";
                return false;
            }
            if (std::string(known->longName) == "--stats") {
                options->statistics = true;
            } else {
                options->help = true;
            }
            continue;
        }
        if (!hasInline) {
            if (i + 1 >= argc) {
                *error = std::string(known->longName) + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        if (!applyOption(*known, value, options, error)) return false;
    }
    if (options->help) return true;
    return checkPlugins(*options, error);
}

const char* usageText() {
    return kUsage;
}

}  // namespace camera
}  // namespace android
