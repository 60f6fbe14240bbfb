/*
 * The sample plug-ins on small known frames: each real libplugin_<name>.so is opened the way
 * the host opens it (bare dlopen with RTLD_NOW | RTLD_GLOBAL, from the build's plug-in folder)
 * and driven through its entry points directly, with a callback table that records what the
 * module raises. No service is involved.
 */
#include <dlfcn.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FrameTestSupport.h"
#include "IEPlugIn.h"
#include "IEPlugInFrame.h"
#include "PlugInParameters.h"

using android::PlugInParameters;
using android::String8;
using namespace frametest;

namespace {

// The capture sample raises this after its JPEG request, with the frame number in ext1 and a
// running count of captures, starting at 1, in ext2.
constexpr unsigned kMsgCaptured = 103;
// Raised when a parameter is unknown, malformed or out of range, and once for a stream of frames
// the sample cannot use. The tests count these, so an extra or repeated warning fails them.
constexpr unsigned kMsgWarning = 105;

// One call of the notify callback. Text, packet and pixels are copied while the call runs, so a
// test can inspect them after process() has returned without relying on memory the module owns.
struct Notice {
    unsigned msgType = 0;
    std::string text;
    unsigned ext1 = 0;
    unsigned ext2 = 0;
    /* For a JPEG request: the packet and the still's pixels as they were during the call. */
    QZ_Media_Plugin_Packet packet{};
    IEPlugInFrame still{};
    // Stays false for other messages and for a JPEG request whose packet has no readable frame
    // header. A test must check it before it trusts still or stillPixels.
    bool stillReadable = false;
    // Each plane holds stride * rows bytes, padding included. Comparing one with Plane::packed()
    // therefore also proves that the still's rows follow each other without gaps.
    std::vector<uint8_t> stillPixels[2];
};

// The module gets the recorder's address as its cookie when it is opened, so a recorder must stay
// in place until that module is closed. Sample keeps it as a member, which outlives the body of
// the destructor where the module is shut down.
struct Recorder {
    std::vector<Notice> notices;

    // The message types in the order they arrived, so that one vector comparison checks number,
    // kind and sequence together.
    std::vector<unsigned> codes() const {
        std::vector<unsigned> out;
        for (const Notice& n : notices) out.push_back(n.msgType);
        return out;
    }
    size_t count(unsigned msgType) const {
        size_t n = 0;
        for (const Notice& notice : notices) n += notice.msgType == msgType;
        return n;
    }

    // Static, because the callback table holds plain function pointers; the cookie leads back to
    // the recorder. What data points to depends on msgType: a packet for a JPEG request, nothing
    // that is read here for a sound, and a C string for the other messages.
    static void notify(unsigned msgType, void* data, unsigned ext1, unsigned ext2,
                       void* cookie) {
        Notice n;
        n.msgType = msgType;
        n.ext1 = ext1;
        n.ext2 = ext2;
        if (msgType == IEPLUGIN_MSG_JPEG_ENCODE && data != nullptr) {
            n.packet = *static_cast<QZ_Media_Plugin_Packet*>(data);
            n.stillReadable = IEPlugInFrame_Read(&n.packet, &n.still);
            // An unreadable header leaves the loop without a single pass, so no plane pointer or
            // stride from it is used.
            for (int i = 0; n.stillReadable && i < IEPlugInFrame_PlaneCount(n.still.format);
                 ++i) {
                size_t bytes = static_cast<size_t>(n.still.stride[i]) *
                               IEPlugInFrame_PlaneRows(&n.still, i);
                // Copies whole rows including any padding. A packed RGBA still of 5x3 has a stride
                // of 20 and gives 20 * 3 = 60 bytes.
                n.stillPixels[i].assign(n.still.plane[i], n.still.plane[i] + bytes);
            }
        } else if (msgType != IEPLUGIN_MSG_PLAY_SOUND && data != nullptr) {
            n.text = static_cast<const char*>(data);
        }
        static_cast<Recorder*>(cookie)->notices.push_back(std::move(n));
    }
    // The callback table needs a data function as well. A call to it marks the running test as
    // failed but does not interrupt the module.
    static void data(unsigned, const android::sp<android::IMemory>&, unsigned, unsigned,
                     void*) {
        ADD_FAILURE() << "no sample sends data";
    }
};

std::string pluginPath(const std::string& name) {
    return std::string(IMAGEEFFECT_TEST_PLUGIN_DIR) + "/libplugin_" + name + ".so";
}

/* One opened and initialised module. */
class Sample {
public:
    // Undoes load() in reverse. The library goes last because mUnInit and mClose point into its
    // code. mHandle is set only once every entry point is resolved and the open has succeeded, so
    // a load that stopped earlier skips the first two calls.
    ~Sample() {
        if (mHandle != nullptr) {
            mUnInit(mHandle);
            mClose(mHandle);
        }
        if (mLibrary != nullptr) dlclose(mLibrary);
    }

    ::testing::AssertionResult load(const std::string& name) {
        mLibrary = dlopen(pluginPath(name).c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (mLibrary == nullptr) return ::testing::AssertionFailure() << dlerror();
        // All entry points are looked up before the first is called. The destructor relies on
        // this: a non-null mHandle implies that mUnInit and mClose are set as well.
        if (!resolve(&mOpen, "IEPlugIn_Open") || !resolve(&mInit, "IEPlugIn_Init") ||
            !resolve(&mSet, "IEPlugIn_SetParameters") ||
            !resolve(&mGet, "IEPlugIn_GetParameters") ||
            !resolve(&mProcess, "IEPlugIn_ProcessFrame") ||
            !resolve(&mUnInit, "IEPlugIn_UnInit") || !resolve(&mClose, "IEPlugIn_Close") ||
            !resolve(&mCapability, "IEPlugIn_getCapability")) {
            return ::testing::AssertionFailure() << name << " lacks an entry point";
        }
        // The address of this object's recorder is the cookie, so each Sample collects the
        // messages of its own module instance, even when several are loaded at once.
        PlugInCallback callback{&Recorder::notify, &Recorder::data};
        void* handle = nullptr;
        if (mOpen(&handle, callback, &recorder) != 0 || handle == nullptr) {
            return ::testing::AssertionFailure() << "IEPlugIn_Open failed";
        }
        // Stored before the initialisation is tried, so that a module whose init fails is still
        // uninitialised and closed by the destructor.
        mHandle = handle;
        if (mInit(mHandle) != 0) return ::testing::AssertionFailure() << "IEPlugIn_Init failed";
        return ::testing::AssertionSuccess();
    }

    // Takes key=value pairs separated by semicolons, such as "interval=2;sound=0". The parameter
    // object lives for this call alone. Bad values are not reported here: they show up as warnings
    // in the recorder and in what get() returns.
    void set(const char* flattened) {
        PlugInParameters params{String8(flattened)};
        mSet(mHandle, &params);
    }
    // Asks the module afresh each time, so the result is the value in effect after clamping and
    // not the text that was sent. The two placeholders turn a missing object or key into a
    // readable mismatch instead of a null dereference.
    std::string get(const char* key) {
        PlugInParameters* params = mGet(mHandle);
        if (params == nullptr) return "<no parameters>";
        const char* value = params->get(key);
        return value != nullptr ? value : "<absent>";
    }
    size_t parameterCount() {
        PlugInParameters* params = mGet(mHandle);
        return params != nullptr ? params->size() : 0;
    }
    int process(QZ_Media_Plugin_Packet* packet) { return mProcess(mHandle, packet); }
    // Builds a fresh packet around the frame and drops it afterwards. The effect works on the
    // frame's own pixels, so the result is found in the frame. A test that must alter or compare
    // the packet itself uses the pointer overload.
    int process(Frame& frame) {
        QZ_Media_Plugin_Packet p = frame.packet();
        return process(&p);
    }
    int capability() { return mCapability(mHandle); }
    void* library() const { return mLibrary; }

    Recorder recorder;

private:
    // The function type is deduced from the member passed in, which keeps the cast from dlsym's
    // void pointer in one place. A null address counts as a missing symbol.
    template <typename T>
    bool resolve(T* fn, const char* symbol) {
        *fn = reinterpret_cast<T>(dlsym(mLibrary, symbol));
        return *fn != nullptr;
    }

    // Null in either of these means there is nothing to undo for it, which is what lets the
    // destructor run after a load that failed at any step.
    void* mLibrary = nullptr;
    void* mHandle = nullptr;
    IEPlugIn_Open_t mOpen = nullptr;
    IEPlugIn_Init_t mInit = nullptr;
    IEPlugIn_SetParameters_t mSet = nullptr;
    IEPlugIn_GetParameters_t mGet = nullptr;
    IEPlugIn_ProcessFrame_t mProcess = nullptr;
    IEPlugIn_UnInit_t mUnInit = nullptr;
    IEPlugIn_Close_t mClose = nullptr;
    IEPlugIn_getCapability_t mCapability = nullptr;
};

// The tests of shared behaviour loop over these names, so a sample listed here must meet those
// rules as well as the ones of its own tests.
const char* const kSamples[] = {"grayscale", "mirror", "blur", "capture"};

// ---------------------------------------------------------------------------------------
// What every sample shares: its exports, capability and parameter handling.

TEST(SamplePlugins, ExportOnlyEntryPointsAndTakeFramePackets) {
    for (const char* name : kSamples) {
        SCOPED_TRACE(name);
        Sample sample;
        ASSERT_TRUE(sample.load(name));
        EXPECT_EQ(IEPLUGIN_DATA_FRAME, static_cast<uint32_t>(sample.capability()));
        // Helpers stay inside the module: with RTLD_GLOBAL an exported one would be bound by
        // every module loaded after it.
        EXPECT_EQ(nullptr, dlsym(sample.library(), "_ZN7android18createSampleModuleE14PlugInCallbackPv"));
        // The mangled form of android::SampleModule::setParameters(const PlugInParameters&). It
        // has to follow any change of name or signature: a lookup of an outdated name returns null
        // too, and the check would then prove nothing.
        EXPECT_EQ(nullptr, dlsym(sample.library(), "_ZN7android12SampleModule13setParametersERKNS_16PlugInParametersE"));
        // Opening, initialising and asking for the capability must not raise any message.
        EXPECT_TRUE(sample.recorder.notices.empty());
    }
}

// One row: the text sent, the key read back, the value that must then be in effect and the exact
// number of warnings. Where a value is refused, expected is the default; where it is out of range,
// the nearest limit.
struct ParameterCase {
    const char* sample;
    const char* set;  // flattened text sent, or null for none
    const char* key;
    const char* expected;
    size_t warnings;
};

// Three outcomes are told apart. "strength=250" is a number out of range and becomes 100 with a
// warning; "strength=4x" is no number, so the default stays and a warning follows;
// "radius=4;size=9" applies the known key and warns about the other. The twenty-digit radius
// checks that a number too large for an integer is clamped to 64 and does not wrap around.
TEST(SamplePlugins, ParametersTakeEffectClampOrWarn) {
    const ParameterCase cases[] = {
            {"grayscale", nullptr, "strength", "100", 0},
            {"grayscale", "strength=40", "strength", "40", 0},
            {"grayscale", "strength=250", "strength", "100", 1},
            {"grayscale", "strength=-1", "strength", "0", 1},
            {"grayscale", "strength=4x", "strength", "100", 1},
            {"grayscale", "strength=", "strength", "100", 1},
            {"grayscale", "colour=1", "strength", "100", 1},
            {"mirror", nullptr, "axis", "horizontal", 0},
            {"mirror", "axis=vertical", "axis", "vertical", 0},
            {"mirror", "axis=diagonal", "axis", "horizontal", 1},
            {"blur", nullptr, "radius", "2", 0},
            {"blur", "radius=4", "radius", "4", 0},
            {"blur", "radius=0", "radius", "0", 0},
            {"blur", "radius=1000", "radius", "64", 1},
            {"blur", "radius=99999999999999999999", "radius", "64", 1},
            {"blur", "radius=-3", "radius", "0", 1},
            {"blur", "radius=4;size=9", "radius", "4", 1},
            {"capture", nullptr, "interval", "30", 0},
            {"capture", nullptr, "sound", "1", 0},
            {"capture", "interval=5", "interval", "5", 0},
            {"capture", "interval=0", "interval", "1", 1},
            {"capture", "sound=0", "sound", "0", 0},
            {"capture", "sound=2", "sound", "1", 1},
    };
    for (const ParameterCase& c : cases) {
        SCOPED_TRACE(std::string(c.sample) + " <- " + (c.set ? c.set : "(nothing)"));
        // A new instance for each row, so that neither a value nor a warning carries over from the
        // row before.
        Sample sample;
        ASSERT_TRUE(sample.load(c.sample));
        if (c.set != nullptr) sample.set(c.set);
        EXPECT_EQ(c.expected, sample.get(c.key));
        EXPECT_EQ(c.warnings, sample.recorder.count(kMsgWarning));
        for (const Notice& n : sample.recorder.notices) {
            // rfind with start position 0 can match at the beginning only, so it yields 0 for a
            // text with the prefix and npos for one without.
            EXPECT_EQ(0u, n.text.rfind(std::string(c.sample) + ": ", 0))
                    << "a warning names its plug-in: " << n.text;
        }
    }
}

// Each call sends one key. The second must not put interval back to its default of 30, and both
// keys must be reported although neither call named both.
TEST(SamplePlugins, AbsentKeysKeepTheirValue) {
    Sample capture;
    ASSERT_TRUE(capture.load("capture"));
    capture.set("interval=7");
    capture.set("sound=0");
    EXPECT_EQ("7", capture.get("interval"));
    EXPECT_EQ("0", capture.get("sound"));
    EXPECT_EQ(2u, capture.parameterCount());
}

// ---------------------------------------------------------------------------------------
// Packets a sample must leave alone.

TEST(SamplePlugins, LeaveForeignAndUnusableFramesAlone) {
    // spoil changes one field of an otherwise valid header, so a row fails for that reason alone.
    // The lambdas capture nothing, which is what allows them to be stored as plain function
    // pointers.
    struct Case {
        const char* what;
        void (*spoil)(IEPlugInFrame*);
        bool warns;
    };
    const Case cases[] = {
            {"odd NV21 width", [](IEPlugInFrame* h) { h->width -= 1; }, true},
            {"odd NV21 height", [](IEPlugInFrame* h) { h->height -= 1; }, true},
            {"zero height", [](IEPlugInFrame* h) { h->height = 0; }, true},
            {"missing chroma plane", [](IEPlugInFrame* h) { h->plane[1] = nullptr; }, true},
            {"stride shorter than a row", [](IEPlugInFrame* h) { h->stride[0] = h->width - 1; },
             true},
            {"unknown format", [](IEPlugInFrame* h) { h->format = 0x32315659; }, true},
    };
    for (const char* name : kSamples) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name) + ": " + c.what);
            Sample sample;
            ASSERT_TRUE(sample.load(name));
            // With the default interval of 30, two frames would not raise a capture anyway. At 1
            // each usable frame would, so the absence of a JPEG request shows that the frame was
            // refused.
            if (std::string(name) == "capture") sample.set("interval=1");
            Frame frame = patternFrame(IEPLUGIN_PIXEL_FORMAT_NV21, 8, 4);
            // A deep copy taken before the call, since the effects work in place. Its byte vectors
            // include the padding, so a stray write there is noticed as well.
            const Frame before = frame;
            IEPlugInFrame h = frame.header();
            c.spoil(&h);
            QZ_Media_Plugin_Packet packet = frame.packet();
            IEPlugInFrame_Write(&packet, &h);
            // A frame that cannot be used is passed on and is no error, hence the 0. It is sent
            // twice to show that the second one does not warn again.
            EXPECT_EQ(0, sample.process(&packet));
            EXPECT_EQ(0, sample.process(&packet));
            EXPECT_EQ(before.plane[0].bytes, frame.plane[0].bytes);
            EXPECT_EQ(before.plane[1].bytes, frame.plane[1].bytes);
            // One warning for a bad stream, not one per frame; no capture from it.
            EXPECT_EQ(c.warns ? 1u : 0u, sample.recorder.count(kMsgWarning));
            EXPECT_EQ(0u, sample.recorder.count(IEPLUGIN_MSG_JPEG_ENCODE));
        }
    }
}

TEST(SamplePlugins, IgnorePacketsWithoutTheFrameHeader) {
    for (const char* name : kSamples) {
        SCOPED_TRACE(name);
        Sample sample;
        ASSERT_TRUE(sample.load(name));
        if (std::string(name) == "capture") sample.set("interval=1");
        Frame frame = patternFrame(IEPLUGIN_PIXEL_FORMAT_NV21, 8, 4);
        const Frame before = frame;
        QZ_Media_Plugin_Packet packet = frame.packet();
        // Without the magic number the packet is not a frame at all. Unlike a recognised frame
        // with bad fields, it must pass in silence: no warning, and not a byte of the packet
        // changed.
        IEPlugInFrame_PutU32(&packet, IEPLUGIN_FRAME_OFFSET_MAGIC, 0x12345678);
        const QZ_Media_Plugin_Packet sent = packet;
        EXPECT_EQ(0, sample.process(&packet));
        EXPECT_EQ(0, memcmp(&sent, &packet, sizeof(packet)));
        EXPECT_EQ(before.plane[0].bytes, frame.plane[0].bytes);
        EXPECT_EQ(before.plane[1].bytes, frame.plane[1].bytes);
        EXPECT_TRUE(sample.recorder.notices.empty());
    }
}

// ---------------------------------------------------------------------------------------
// grayscale

TEST(Grayscale, Nv21KeepsLumaAndNeutralisesChroma) {
    // The luma plane is compared with its padding. For chroma, packed() leaves the padding out, so
    // that is checked on its own afterwards.
    Sample gray;
    ASSERT_TRUE(gray.load("grayscale"));
    Frame frame = patternFrame(IEPLUGIN_PIXEL_FORMAT_NV21, 6, 4);
    const Frame before = frame;
    ASSERT_EQ(0, gray.process(frame));
    EXPECT_EQ(before.plane[0].bytes, frame.plane[0].bytes);
    for (uint8_t v : frame.plane[1].packed()) EXPECT_EQ(128, v);
    EXPECT_TRUE(frame.plane[1].paddingIntact());
}

// Rows without padding let the chroma be filled as one run: that run must end with the
// plane, whatever the strength takes.
TEST(Grayscale, UnpaddedNv21IsNeutralisedUpToTheEndOfItsPlaneOnly) {
    for (int strength : {100, 50}) {
        SCOPED_TRACE(testing::Message() << "strength " << strength);
        Sample gray;
        ASSERT_TRUE(gray.load("grayscale"));
        gray.set(String8::format("strength=%d", strength).c_str());
        Frame frame = makeFrame(IEPLUGIN_PIXEL_FORMAT_NV21, 8, 6,
                                [](int plane, uint32_t, uint32_t) { return plane == 0 ? 90 : 0; });
        // Rebuilds both planes without row padding. At 8x6 the luma takes 48 bytes and the chroma
        // 8 * 3 = 24, each followed by kPadBytes of sentinel. A fill that is one byte too long
        // changes the sentinel instead of going unnoticed.
        for (Plane& plane : frame.plane) {
            plane.stride = plane.rowBytes;
            plane.bytes.assign(static_cast<size_t>(plane.stride) * plane.rows, 0);
            // What lies past the plane: a fill of rows * stride must not reach it.
            plane.bytes.resize(plane.bytes.size() + kPadBytes, kPadding);
        }
        // The assign above has zeroed the luma too, so it gets its value of 90 back. The chroma
        // stays at 0, the starting value for the expected results.
        std::fill_n(frame.plane[0].bytes.begin(), 8 * 6, 90);
        ASSERT_EQ(0, gray.process(frame));
        const Plane& chroma = frame.plane[1];
        // Starting from 0, full strength reaches the neutral 128 and half strength gets halfway,
        // to 64.
        const uint8_t expected = strength == 100 ? 128 : 64;
        for (size_t i = 0; i < size_t(chroma.stride) * chroma.rows; ++i) {
            ASSERT_EQ(expected, chroma.bytes[i]) << "byte " << i;
        }
        for (size_t i = size_t(chroma.stride) * chroma.rows; i < chroma.bytes.size(); ++i) {
            ASSERT_EQ(kPadding, chroma.bytes[i]) << "past the plane, byte " << i;
        }
        for (size_t i = 0; i < 8 * 6; ++i) ASSERT_EQ(90, frame.plane[0].bytes[i]);
    }
}

TEST(Grayscale, StrengthMovesChromaPartway) {
    struct Case {
        int strength;
        uint8_t from;
        uint8_t expected;
    };
    // The result is from + (128 - from) * strength / 100. For 200 at 50 that is 200 - 36 = 164,
    // for 20 at 50 it is 20 + 54 = 74. For 129 at 75 the exact value is 128.25, which must come
    // out as 128. Values above and below 128 check both directions.
    const Case cases[] = {{0, 200, 200}, {50, 200, 164}, {50, 20, 74}, {25, 0, 32},
                          {100, 255, 128}, {75, 129, 128}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "strength " << c.strength << " from " << int(c.from));
        Sample gray;
        ASSERT_TRUE(gray.load("grayscale"));
        gray.set(String8::format("strength=%d", c.strength).c_str());
        Frame frame = makeFrame(IEPLUGIN_PIXEL_FORMAT_NV21, 4, 2,
                                [&](int plane, uint32_t, uint32_t) {
                                    return plane == 0 ? 90 : c.from;
                                });
        ASSERT_EQ(0, gray.process(frame));
        for (uint8_t v : frame.plane[1].packed()) EXPECT_EQ(c.expected, v);
        for (uint8_t v : frame.plane[0].packed()) EXPECT_EQ(90, v);
    }
}

TEST(Grayscale, RgbaBecomesBt601LumaAndKeepsAlpha) {
    Sample gray;
    ASSERT_TRUE(gray.load("grayscale"));
    Frame frame = patternFrame(IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 5, 3);
    const Frame before = frame;
    ASSERT_EQ(0, gray.process(frame));
    const Plane& in = before.plane[0];
    const Plane& out = frame.plane[0];
    for (uint32_t y = 0; y < 3; ++y) {
        for (uint32_t x = 0; x < 5; ++x) {
            // Columns are byte offsets, so pixel x starts at x * 4. The reference is an unrounded
            // double, and the tolerance of 1 leaves the sample free in how it rounds its integer
            // arithmetic.
            double luma = referenceLuma(in.at(x * 4, y), in.at(x * 4 + 1, y),
                                        in.at(x * 4 + 2, y));
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(luma, out.at(x * 4 + c, y), 1.0) << "pixel " << x << "," << y;
            }
            EXPECT_EQ(in.at(x * 4 + 3, y), out.at(x * 4 + 3, y));
        }
    }
    EXPECT_TRUE(out.paddingIntact());
}

TEST(Grayscale, GrayPixelsStayAsTheyAre) {
    Sample gray;
    ASSERT_TRUE(gray.load("grayscale"));
    // The generator is called with byte offsets: bytes 0 to 2 of pixel n get the value n and byte
    // 3 is an opaque alpha. 256 pixels thus cover every gray level, and the exact comparison shows
    // that the luma weights add up to one without rounding loss.
    Frame frame = makeFrame(IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 256, 1,
                            [](int, uint32_t x, uint32_t) { return x % 4 == 3 ? 255 : x / 4; });
    const Frame before = frame;
    ASSERT_EQ(0, gray.process(frame));
    EXPECT_EQ(before.plane[0].bytes, frame.plane[0].bytes);
}

// ---------------------------------------------------------------------------------------
// mirror

Frame referenceMirror(const Frame& in, bool vertical) {
    // Starts as a copy, so the padding and the header values carry over and whole planes can be
    // compared afterwards. Pixels are read from the untouched input, which avoids the overlap an
    // in-place flip has to deal with.
    Frame out = in;
    for (int i = 0; i < in.planeCount(); ++i) {
        const Plane& p = in.plane[i];
        // The number of bytes that must stay together and in order: a whole RGBA pixel, a single
        // luma byte, or a V,U pair.
        const uint32_t unit = in.format == IEPLUGIN_PIXEL_FORMAT_RGBA_8888 ? 4 : (i == 0 ? 1 : 2);
        for (uint32_t y = 0; y < p.rows; ++y) {
            for (uint32_t x = 0; x < p.rowBytes; ++x) {
                // Flips the order of the units but keeps the position within a unit. In a chroma
                // row of 8 bytes, x = 0 reads from (4 - 1 - 0) * 2 + 0 = 6 and x = 1 from 7, so V
                // still comes before U.
                uint32_t sx = vertical ? x : (p.rowBytes / unit - 1 - x / unit) * unit + x % unit;
                uint32_t sy = vertical ? p.rows - 1 - y : y;
                out.plane[i].at(x, y) = p.at(sx, sy);
            }
        }
    }
    return out;
}

// A null axis sends no parameter and so tests the default, which is horizontal. The smallest
// frames, 2x2 and 1x1, check rows with a single chroma pair or a single pixel.
TEST(Mirror, FlipsEveryPlaneAlongItsAxis) {
    struct Case {
        uint32_t format;
        uint32_t width, height;
        const char* axis;
    };
    const Case cases[] = {
            {IEPLUGIN_PIXEL_FORMAT_NV21, 8, 4, nullptr},
            {IEPLUGIN_PIXEL_FORMAT_NV21, 6, 6, "axis=horizontal"},
            {IEPLUGIN_PIXEL_FORMAT_NV21, 2, 2, nullptr},
            {IEPLUGIN_PIXEL_FORMAT_NV21, 8, 6, "axis=vertical"},
            {IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 5, 3, nullptr},
            {IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 1, 1, nullptr},
            {IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 4, 5, "axis=vertical"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.width << "x" << c.height << " "
                                        << (c.axis ? c.axis : "default"));
        Sample mirror;
        ASSERT_TRUE(mirror.load("mirror"));
        if (c.axis) mirror.set(c.axis);
        Frame frame = patternFrame(c.format, c.width, c.height);
        // Computed before process(), which overwrites the frame.
        const Frame expected =
                referenceMirror(frame, c.axis && std::string(c.axis) == "axis=vertical");
        ASSERT_EQ(0, mirror.process(frame));
        for (int i = 0; i < frame.planeCount(); ++i) {
            EXPECT_EQ(expected.plane[i].bytes, frame.plane[i].bytes) << "plane " << i;
            EXPECT_TRUE(frame.plane[i].paddingIntact());
        }
    }
}

/* The frame with every row of every plane moved to a stride extra bytes wider, the new
 * padding holding the sentinel. */
Frame widenStrides(const Frame& in, uint32_t extra) {
    Frame out = in;
    for (int i = 0; i < in.planeCount(); ++i) {
        const Plane& p = in.plane[i];
        Plane& q = out.plane[i];
        q.stride = p.stride + extra;
        q.bytes.assign(static_cast<size_t>(q.stride) * q.rows, kPadding);
        for (uint32_t y = 0; y < p.rows; ++y) {
            // Copies rowBytes per row and not the old stride, so that the old padding is left
            // behind and everything between the rows is fresh sentinel.
            std::copy(p.bytes.begin() + static_cast<size_t>(y) * p.stride,
                      p.bytes.begin() + static_cast<size_t>(y) * p.stride + p.rowBytes,
                      q.bytes.begin() + static_cast<size_t>(y) * q.stride);
        }
    }
    return out;
}

/* Frames wider than any vector and of widths that leave a remainder after whole vectors (odd
 * RGBA widths, NV21 widths whose V,U pair count is odd), with strides beyond the padding. */
struct SizeCase {
    uint32_t format;
    uint32_t width, height;
    uint32_t extraStride;
};
// Shared by the mirror and blur tests. NV21 at width 34 has 17 V,U pairs, and its 34 bytes leave 2
// after two 16-byte vectors. RGBA at width 33 has 132 bytes, which leave 4 after eight. The tiny
// frames are smaller than one vector.
const SizeCase kSizeCases[] = {
        {IEPLUGIN_PIXEL_FORMAT_NV21, 2, 2, 0},       {IEPLUGIN_PIXEL_FORMAT_NV21, 34, 18, 0},
        {IEPLUGIN_PIXEL_FORMAT_NV21, 126, 10, 61},   {IEPLUGIN_PIXEL_FORMAT_NV21, 322, 6, 0},
        {IEPLUGIN_PIXEL_FORMAT_NV21, 1930, 4, 129},  {IEPLUGIN_PIXEL_FORMAT_NV21, 640, 48, 0},
        {IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 1, 1, 0},  {IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 33, 7, 5},
        {IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 257, 3, 0}, {IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 15, 40, 100},
};

std::string describe(const SizeCase& c) {
    return std::string(c.format == IEPLUGIN_PIXEL_FORMAT_NV21 ? "NV21 " : "RGBA ") +
           std::to_string(c.width) + "x" + std::to_string(c.height) + " stride +" +
           std::to_string(c.extraStride);
}

/* Rows whose bytes fall just below, on and just above one and two vectors of 16, 32 and 64
 * bytes (SSE4 and NEON, AVX2, AVX-512): mirror swaps a vector from each end of a row, then
 * one overlapping pair of vectors, then single pixels in the middle, and each boundary between
 * those is one of these widths on some CPU. An NV21 row of width w has w bytes in both planes
 * (w / 2 V,U pairs), an RGBA row 4 w. */
const SizeCase kMirrorVectorEdgeCases[] = {
        {IEPLUGIN_PIXEL_FORMAT_NV21, 14, 2, 3},      {IEPLUGIN_PIXEL_FORMAT_NV21, 16, 2, 0},
        {IEPLUGIN_PIXEL_FORMAT_NV21, 18, 2, 0},      {IEPLUGIN_PIXEL_FORMAT_NV21, 30, 2, 0},
        {IEPLUGIN_PIXEL_FORMAT_NV21, 32, 2, 1},      {IEPLUGIN_PIXEL_FORMAT_NV21, 62, 4, 0},
        {IEPLUGIN_PIXEL_FORMAT_NV21, 64, 4, 0},      {IEPLUGIN_PIXEL_FORMAT_NV21, 66, 4, 7},
        {IEPLUGIN_PIXEL_FORMAT_NV21, 94, 2, 0},      {IEPLUGIN_PIXEL_FORMAT_NV21, 96, 2, 0},
        {IEPLUGIN_PIXEL_FORMAT_NV21, 98, 2, 0},      {IEPLUGIN_PIXEL_FORMAT_NV21, 126, 4, 0},
        {IEPLUGIN_PIXEL_FORMAT_NV21, 128, 4, 2},     {IEPLUGIN_PIXEL_FORMAT_NV21, 130, 4, 0},
        {IEPLUGIN_PIXEL_FORMAT_NV21, 190, 2, 0},     {IEPLUGIN_PIXEL_FORMAT_NV21, 194, 2, 0},
        {IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 3, 2, 0},  {IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 4, 2, 0},
        {IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 5, 2, 3},  {IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 7, 2, 0},
        {IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 8, 2, 0},  {IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 9, 2, 0},
        {IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 16, 3, 0}, {IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 17, 3, 0},
        {IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 24, 2, 0}, {IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 31, 3, 0},
        {IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 32, 3, 4}, {IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 47, 2, 0},
        {IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 49, 2, 0},
};

TEST(Mirror, MatchesTheScalarReferenceOnEverySize) {
    std::vector<SizeCase> cases(std::begin(kSizeCases), std::end(kSizeCases));
    // The edge widths were chosen for the horizontal flip, but they run along the vertical axis as
    // well, where whole rows change places.
    cases.insert(cases.end(), std::begin(kMirrorVectorEdgeCases),
                 std::end(kMirrorVectorEdgeCases));
    for (const char* axis : {"axis=horizontal", "axis=vertical"}) {
        for (const SizeCase& c : cases) {
            SCOPED_TRACE(describe(c) + " " + axis);
            Sample mirror;
            ASSERT_TRUE(mirror.load("mirror"));
            mirror.set(axis);
            Frame frame = widenStrides(patternFrame(c.format, c.width, c.height), c.extraStride);
            const Frame expected = referenceMirror(frame, std::string(axis) == "axis=vertical");
            ASSERT_EQ(0, mirror.process(frame));
            for (int i = 0; i < frame.planeCount(); ++i) {
                EXPECT_EQ(expected.plane[i].bytes, frame.plane[i].bytes) << "plane " << i;
                EXPECT_TRUE(frame.plane[i].paddingIntact()) << "plane " << i;
            }
        }
    }
}

TEST(Mirror, TwiceGivesTheFrameBack) {
    Sample mirror;
    ASSERT_TRUE(mirror.load("mirror"));
    Frame frame = patternFrame(IEPLUGIN_PIXEL_FORMAT_NV21, 10, 6);
    const Frame before = frame;
    ASSERT_EQ(0, mirror.process(frame));
    // Without this check a mirror that did nothing at all would pass.
    EXPECT_NE(before.plane[0].bytes, frame.plane[0].bytes);
    ASSERT_EQ(0, mirror.process(frame));
    EXPECT_EQ(before.plane[0].bytes, frame.plane[0].bytes);
    EXPECT_EQ(before.plane[1].bytes, frame.plane[1].bytes);
}

// ---------------------------------------------------------------------------------------
// blur

void expectNear(const std::vector<double>& expected, const Plane& actual, const char* what) {
    // The sizes must match before the loop, since it indexes both vectors. The expected values are
    // unrounded, hence the tolerance of 1. A failed assertion here leaves this helper, not the
    // test that called it.
    std::vector<uint8_t> got = actual.packed();
    ASSERT_EQ(expected.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(expected[i], got[i], 1.0) << what << " byte " << i;
    }
}

// Radii larger than the frame, such as 20 on 6x4, make most of the window fall on repeated edge
// pixels.
TEST(Blur, MatchesAPlainBoxBlurWithRepeatedEdges) {
    struct Case {
        uint32_t format;
        uint32_t width, height;
        int radius;
    };
    const Case cases[] = {
            {IEPLUGIN_PIXEL_FORMAT_NV21, 8, 6, 1},  {IEPLUGIN_PIXEL_FORMAT_NV21, 12, 8, 2},
            {IEPLUGIN_PIXEL_FORMAT_NV21, 10, 4, 5}, {IEPLUGIN_PIXEL_FORMAT_NV21, 6, 4, 20},
            {IEPLUGIN_PIXEL_FORMAT_NV21, 2, 2, 3},  {IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 7, 5, 1},
            {IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 9, 9, 3}, {IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 1, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.width << "x" << c.height
                                        << " radius " << c.radius);
        Sample blur;
        ASSERT_TRUE(blur.load("blur"));
        blur.set(String8::format("radius=%d", c.radius).c_str());
        Frame frame = patternFrame(c.format, c.width, c.height);
        std::vector<double> expected[2];
        if (c.format == IEPLUGIN_PIXEL_FORMAT_NV21) {
            expected[0] = referenceBlur(frame.plane[0], 1, c.radius);
            // Chroma has half the resolution, so its radius is half as large, rounded up: 5
            // becomes 3, and 1 stays 1 instead of dropping to no blur. The 2 keeps V and U apart
            // as separate channels.
            expected[1] = referenceBlur(frame.plane[1], 2, (c.radius + 1) / 2);
        } else {
            expected[0] = referenceBlur(frame.plane[0], 4, c.radius);
        }
        ASSERT_EQ(0, blur.process(frame));
        for (int i = 0; i < frame.planeCount(); ++i) {
            expectNear(expected[i], frame.plane[i], i == 0 ? "plane 0" : "plane 1");
            EXPECT_TRUE(frame.plane[i].paddingIntact());
        }
    }
}

/* The blur as the sample defines it, plainly: the exact integer sum of the window with the
 * edges repeated (summed along rows, then down columns; integer sums do not depend on the
 * order), divided by its area as blur/Blur.cpp documents: (sum * mul + 2^23) >> 24, mul =
 * round(2^24 / area). In 64 bits, so a sum that overflows in the sample shows. */
std::vector<uint8_t> referenceBlurExact(const Plane& p, int channels, int radius) {
    const int width = static_cast<int>(p.rowBytes) / channels;
    const int rows = static_cast<int>(p.rows);
    std::vector<uint64_t> alongRows(static_cast<size_t>(p.rowBytes) * p.rows);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                uint64_t sum = 0;
                for (int dx = -radius; dx <= radius; ++dx) {
                    // Clamping the pixel index repeats the edge. With radius 1, pixel 0 sums
                    // columns 0, 0 and 1. The channel offset is added after clamping, so channels
                    // never mix.
                    sum += p.at(std::clamp(x + dx, 0, width - 1) * channels + c, y);
                }
                alongRows[static_cast<size_t>(y) * p.rowBytes + x * channels + c] = sum;
            }
        }
    }
    const uint64_t area = static_cast<uint64_t>(2 * radius + 1) * (2 * radius + 1);
    // Adding half the area before the division rounds to the nearest integer. For radius 1 the
    // area is 9 and mul is 1864135; nine pixels of 255 sum to 2295, and (2295 * 1864135 + 2^23) >>
    // 24 gives 255 again.
    const uint64_t mul = ((uint64_t{1} << 24) + area / 2) / area;
    std::vector<uint8_t> out(alongRows.size());
    for (int y = 0; y < rows; ++y) {
        for (uint32_t x = 0; x < p.rowBytes; ++x) {
            uint64_t sum = 0;
            for (int dy = -radius; dy <= radius; ++dy) {
                // Adds up the row sums of the first pass, undivided. Dividing once at the end
                // means there is a single rounding, which is what makes an exact comparison
                // possible.
                sum += alongRows[static_cast<size_t>(std::clamp(y + dy, 0, rows - 1)) * p.rowBytes + x];
            }
            out[static_cast<size_t>(y) * p.rowBytes + x] =
                    static_cast<uint8_t>((sum * mul + (uint64_t{1} << 23)) >> 24);
        }
    }
    return out;
}

// Unlike the test with the plain box blur, no tolerance is allowed. At radius 7 the largest sum is
// 225 * 255 = 57375 and fits 16 bits; at radius 8 it is 289 * 255 = 73695 and does not, so a
// sample that switches widths at the wrong radius fails here.
TEST(Blur, MatchesTheScalarReferenceExactlyOnEverySize) {
    // 7 and 8 on either side of the largest window whose sums fit 16 bits.
    for (int radius : {1, 2, 4, 7, 8, 9, 64}) {
        for (const SizeCase& c : kSizeCases) {
            SCOPED_TRACE(describe(c) + " radius " + std::to_string(radius));
            Sample blur;
            ASSERT_TRUE(blur.load("blur"));
            blur.set(String8::format("radius=%d", radius).c_str());
            // Bright noise near 255 as well as edges, so that large sums are reached.
            Frame frame = widenStrides(
                    makeFrame(c.format, c.width, c.height,
                              [](int plane, uint32_t x, uint32_t y) {
                                  const uint32_t v = (x * 37 + y * 101 + plane * 53 + (x * y) % 7);
                                  // Blocks 8 bytes wide and 4 rows high; those where the block
                                  // numbers add up to a multiple of 3 hold 251 to 255, the others
                                  // noise over the full range. At the origin v is 0 and the byte
                                  // is 255; at x = 8 in the top luma row v is 296 and the byte 40.
                                  return (x / 8 + y / 4) % 3 == 0 ? 255 - v % 5 : v % 256;
                              }),
                    c.extraStride);
            std::vector<uint8_t> expected[2];
            if (c.format == IEPLUGIN_PIXEL_FORMAT_NV21) {
                expected[0] = referenceBlurExact(frame.plane[0], 1, radius);
                expected[1] = referenceBlurExact(frame.plane[1], 2, (radius + 1) / 2);
            } else {
                expected[0] = referenceBlurExact(frame.plane[0], 4, radius);
            }
            ASSERT_EQ(0, blur.process(frame));
            for (int i = 0; i < frame.planeCount(); ++i) {
                EXPECT_EQ(expected[i], frame.plane[i].packed()) << "plane " << i;
                EXPECT_TRUE(frame.plane[i].paddingIntact()) << "plane " << i;
            }
        }
    }
}

TEST(Blur, AWhiteFrameAtTheLargestRadiusStaysWhite) {
    // The largest window sum the sample can meet: 129 x 129 pixels of 255.
    Sample blur;
    ASSERT_TRUE(blur.load("blur"));
    // The sum is 16641 * 255 = 4243455 and mul is 1008. Their product plus 2^23 is 4285791248,
    // just below 2^32, and shifted right by 24 it gives 255. A larger radius limit would need this
    // bound worked out again.
    blur.set("radius=64");
    // Both sides exceed the 129-pixel window, so the sums are also reached in the interior, where
    // no edge is repeated.
    Frame frame = makeFrame(IEPLUGIN_PIXEL_FORMAT_NV21, 300, 200,
                            [](int, uint32_t, uint32_t) { return 255; });
    const Frame before = frame;
    ASSERT_EQ(0, blur.process(frame));
    EXPECT_EQ(before.plane[0].bytes, frame.plane[0].bytes);
    EXPECT_EQ(before.plane[1].bytes, frame.plane[1].bytes);
}

TEST(Blur, SpreadsAnImpulseOverItsSquare) {
    Sample blur;
    ASSERT_TRUE(blur.load("blur"));
    blur.set("radius=1");
    Frame frame = makeFrame(IEPLUGIN_PIXEL_FORMAT_NV21, 8, 8, [](int plane, uint32_t x,
                                                                   uint32_t y) {
        return plane == 0 && x == 4 && y == 4 ? 255 : (plane == 0 ? 0 : 128);
    });
    ASSERT_EQ(0, blur.process(frame));
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            // The impulse at 4,4 reaches the 3x3 square around it, each pixel getting 255 / 9,
            // about 28.3. Outside that square the luma stays near 0, and the flat chroma must stay
            // at exactly 128.
            bool inside = x >= 3 && x <= 5 && y >= 3 && y <= 5;
            EXPECT_NEAR(inside ? 255.0 / 9 : 0.0, frame.plane[0].at(x, y), 1.0)
                    << x << "," << y;
        }
    }
    for (uint8_t v : frame.plane[1].packed()) EXPECT_EQ(128, v);
}

// Averaging equal values must return that value, so the rounding may not drift. With radius 2 and
// value 1 the sum is 25 and mul 671089; the product plus 2^23, shifted by 24, is 1 again.
TEST(Blur, FlatFramesStayExactlyFlat) {
    for (int radius : {1, 2, 7, 8, 64}) {
        for (int value : {0, 1, 127, 254, 255}) {
            SCOPED_TRACE(testing::Message() << "radius " << radius << " value " << value);
            Sample blur;
            ASSERT_TRUE(blur.load("blur"));
            blur.set(String8::format("radius=%d", radius).c_str());
            Frame frame = makeFrame(IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 9, 7,
                                    [&](int, uint32_t, uint32_t) { return value; });
            const Frame before = frame;
            ASSERT_EQ(0, blur.process(frame));
            EXPECT_EQ(before.plane[0].bytes, frame.plane[0].bytes);
        }
    }
}

TEST(Blur, RadiusZeroLeavesTheFrame) {
    Sample blur;
    ASSERT_TRUE(blur.load("blur"));
    blur.set("radius=0");
    Frame frame = patternFrame(IEPLUGIN_PIXEL_FORMAT_NV21, 8, 4);
    const Frame before = frame;
    ASSERT_EQ(0, blur.process(frame));
    EXPECT_EQ(before.plane[0].bytes, frame.plane[0].bytes);
    EXPECT_EQ(before.plane[1].bytes, frame.plane[1].bytes);
}

// One instance handles all the frames. The size shrinks, grows beyond the first and shrinks again,
// so working memory that kept an earlier frame's dimensions or contents would show in the result.
TEST(Blur, FramesOfChangingSizeInOneStream) {
    Sample blur;
    ASSERT_TRUE(blur.load("blur"));
    blur.set("radius=3");
    for (uint32_t w : {16u, 4u, 30u, 2u}) {
        SCOPED_TRACE(w);
        // The height is even for each width, as NV21 needs: 16 gives 18, 4 gives 6, 30 gives 32
        // and 2 gives 4.
        Frame frame = patternFrame(IEPLUGIN_PIXEL_FORMAT_NV21, w, w / 2 * 2 + 2);
        std::vector<double> y = referenceBlur(frame.plane[0], 1, 3);
        ASSERT_EQ(0, blur.process(frame));
        expectNear(y, frame.plane[0], "plane 0");
    }
}

// ---------------------------------------------------------------------------------------
// capture

TEST(Capture, RaisesSoundJpegAndEventOnEveryNthFrame) {
    // Seven frames at an interval of 3 give two captures, on the third and the sixth frame, which
    // are n = 2 and n = 5. The seventh shows that counting goes on without a capture.
    Sample capture;
    ASSERT_TRUE(capture.load("capture"));
    capture.set("interval=3");
    std::vector<Frame> sent;
    for (uint64_t n = 0; n < 7; ++n) {
        Frame frame = patternFrame(IEPLUGIN_PIXEL_FORMAT_NV21, 6, 4);
        // The pattern is the same for each frame, so its number is stamped into the first luma
        // byte. Otherwise a still taken from the wrong frame would look right.
        frame.plane[0].at(0, 0) = static_cast<uint8_t>(n);
        frame.frameNumber = 100 + n;
        const Frame before = frame;
        QZ_Media_Plugin_Packet packet = frame.packet(5);
        // A value the still must not inherit: further down its packet is expected to carry result
        // 0, while the client index of 5 is passed on.
        packet.result = 7;
        const QZ_Media_Plugin_Packet original = packet;
        ASSERT_EQ(0, capture.process(&packet));
        // The preview frame and its packet go on untouched.
        EXPECT_EQ(0, memcmp(&original, &packet, sizeof(packet)));
        EXPECT_EQ(before.plane[0].bytes, frame.plane[0].bytes);
        sent.push_back(before);
    }
    const std::vector<unsigned> expected = {IEPLUGIN_MSG_PLAY_SOUND, IEPLUGIN_MSG_JPEG_ENCODE,
                                            kMsgCaptured,            IEPLUGIN_MSG_PLAY_SOUND,
                                            IEPLUGIN_MSG_JPEG_ENCODE, kMsgCaptured};
    // Stops the test on a mismatch, because the code below picks notices by position.
    ASSERT_EQ(expected, capture.recorder.codes());

    const uint64_t capturedAt[] = {2, 5};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        // Each capture leaves three notices: sound, JPEG request, event. The requests are thus at
        // 1 and 4 and the events at 2 and 5.
        const Notice& jpeg = capture.recorder.notices[k * 3 + 1];
        const Frame& source = sent[capturedAt[k]];
        ASSERT_TRUE(jpeg.stillReadable);
        EXPECT_EQ(IEPLUGIN_DATA_FRAME, jpeg.packet.dataType);
        EXPECT_EQ(5, jpeg.packet.clientIndex);
        EXPECT_EQ(0, jpeg.packet.result);
        // The flag marks the packet as a still, and a capture module does not count such packets.
        EXPECT_EQ(IEPLUGIN_FRAME_FLAG_STILL, jpeg.still.flags);
        EXPECT_EQ(100 + capturedAt[k], jpeg.still.frameNumber);
        EXPECT_EQ(6u, jpeg.still.width);
        EXPECT_EQ(4u, jpeg.still.height);
        EXPECT_EQ(static_cast<uint32_t>(IEPLUGIN_PIXEL_FORMAT_NV21), jpeg.still.format);
        EXPECT_TRUE(IEPlugInFrame_IsUsable(&jpeg.still));
        // A copy of the frame, rows packed: the request cannot change the preview.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(source.plane[i].packed(), jpeg.stillPixels[i]) << "plane " << i;
        }

        const Notice& event = capture.recorder.notices[k * 3 + 2];
        EXPECT_EQ(100 + capturedAt[k], event.ext1);
        EXPECT_EQ(static_cast<unsigned>(k + 1), event.ext2);
        EXPECT_NE(std::string::npos,
                  event.text.find("captured frame " + std::to_string(100 + capturedAt[k])))
                << event.text;
    }
}

TEST(Capture, SoundCanBeTurnedOff) {
    Sample capture;
    ASSERT_TRUE(capture.load("capture"));
    // Both keys travel in one text. Four frames at an interval of 2 give two captures, each with
    // two messages now that the sound is off.
    capture.set("interval=2;sound=0");
    for (int n = 0; n < 4; ++n) {
        Frame frame = patternFrame(IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 3, 2);
        ASSERT_EQ(0, capture.process(frame));
    }
    const std::vector<unsigned> expected = {IEPLUGIN_MSG_JPEG_ENCODE, kMsgCaptured,
                                            IEPLUGIN_MSG_JPEG_ENCODE, kMsgCaptured};
    EXPECT_EQ(expected, capture.recorder.codes());
}

TEST(Capture, StillsAreNotCountedAndIntervalRestartsTheCount) {
    Sample capture;
    ASSERT_TRUE(capture.load("capture"));
    capture.set("interval=2");
    Frame frame = patternFrame(IEPLUGIN_PIXEL_FORMAT_NV21, 4, 2);
    ASSERT_EQ(0, capture.process(frame));  // 1 of 2
    // Another module's still passing through: not a preview frame, not counted.
    IEPlugInFrame h = frame.header();
    h.flags = IEPLUGIN_FRAME_FLAG_STILL;
    QZ_Media_Plugin_Packet still = frame.packet();
    IEPlugInFrame_Write(&still, &h);
    // Two stills after one counted frame: had either been counted, the interval of 2 would have
    // been reached and a notice raised.
    ASSERT_EQ(0, capture.process(&still));
    ASSERT_EQ(0, capture.process(&still));
    EXPECT_TRUE(capture.recorder.notices.empty());
    // The value is the same as before, yet setting it must restart the count. If it did not, the
    // next frame would be the second of two and raise a capture at once.
    capture.set("interval=2");  // counting starts again
    ASSERT_EQ(0, capture.process(frame));
    EXPECT_TRUE(capture.recorder.notices.empty());
    ASSERT_EQ(0, capture.process(frame));
    EXPECT_EQ(1u, capture.recorder.count(IEPLUGIN_MSG_JPEG_ENCODE));
}

TEST(Capture, RgbaStillKeepsItsPixels) {
    Sample capture;
    ASSERT_TRUE(capture.load("capture"));
    capture.set("interval=1");
    Frame frame = patternFrame(IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 5, 3);
    ASSERT_EQ(0, capture.process(frame));
    ASSERT_EQ(1u, capture.recorder.count(IEPLUGIN_MSG_JPEG_ENCODE));
    // Position 0 is the sound, which is on by default; the request follows it.
    const Notice& jpeg = capture.recorder.notices[1];
    ASSERT_TRUE(jpeg.stillReadable);
    // Packed rows: 5 pixels of 4 bytes. RGBA has a single plane, so the second plane's stride and
    // pointer must be zero and null.
    EXPECT_EQ(20u, jpeg.still.stride[0]);
    EXPECT_EQ(0u, jpeg.still.stride[1]);
    EXPECT_EQ(nullptr, jpeg.still.plane[1]);
    EXPECT_EQ(frame.plane[0].packed(), jpeg.stillPixels[0]);
}

// ---------------------------------------------------------------------------------------
// Several samples in one process, as the camera loads them.

TEST(SamplePlugins, LoadedTogetherEachDoesItsOwnEffect) {
    // The modules export entry points of the same names into one global scope. Each Sample looks
    // them up through its own library handle, and the values read back below show that settings
    // made in one module do not reach another.
    Sample mirror, gray, blur;
    ASSERT_TRUE(mirror.load("mirror"));
    ASSERT_TRUE(gray.load("grayscale"));
    ASSERT_TRUE(blur.load("blur"));
    blur.set("radius=1");
    mirror.set("axis=vertical");
    EXPECT_EQ("vertical", mirror.get("axis"));
    EXPECT_EQ("1", blur.get("radius"));
    EXPECT_EQ("100", gray.get("strength"));

    Frame frame = patternFrame(IEPLUGIN_PIXEL_FORMAT_RGBA_8888, 4, 3);
    Frame expected = referenceMirror(frame, true);
    ASSERT_EQ(0, mirror.process(frame));
    EXPECT_EQ(expected.plane[0].bytes, frame.plane[0].bytes);
    // Runs on the frame the mirror has just changed, as in a chain of plug-ins, so the expected
    // luma is computed from the mirrored reference and not from the original pattern.
    ASSERT_EQ(0, gray.process(frame));
    for (uint32_t y = 0; y < 3; ++y) {
        for (uint32_t x = 0; x < 4; ++x) {
            double luma = referenceLuma(expected.plane[0].at(x * 4, y),
                                        expected.plane[0].at(x * 4 + 1, y),
                                        expected.plane[0].at(x * 4 + 2, y));
            EXPECT_NEAR(luma, frame.plane[0].at(x * 4, y), 1.0);
        }
    }
}

}  // namespace
