/*
 * PlugInParameters from arbitrary text: never a crash, and what flatten writes reads back as
 * the same set and flattens to the same text.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "FuzzParcel.h"
#include "PlugInParameters.h"

using android::PlugInParameters;
using android::String16;
using android::String8;
using android::Vector;

namespace {

bool sameBytes(const String8& a, const String8& b) {
    return a.length() == b.length() && memcmp(a.c_str(), b.c_str(), a.length()) == 0;
}

[[noreturn]] void mismatch(const char* what, const String8& flat) {
    fprintf(stderr, "round trip broken (%s); flattened text: \"%s\"\n", what, flat.c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int devNull = imageeffect_fuzz::openDevNull();

    const String8 text(reinterpret_cast<const char*>(data), size);
    PlugInParameters first(text);
    const String8 flat = first.flatten();
    // Escaping at most doubles a byte, and every kept entry consumed its '=' from the input.
    if (flat.length() > 2 * size) mismatch("flattened text longer than twice the input", flat);

    PlugInParameters second(flat);
    if (second.mMap.size() != first.mMap.size()) mismatch("entry count", flat);
    for (size_t i = 0; i < first.mMap.size(); ++i) {
        if (!sameBytes(first.mMap.keyAt(i), second.mMap.keyAt(i))) mismatch("key", flat);
        if (!sameBytes(first.mMap.valueAt(i), second.mMap.valueAt(i))) mismatch("value", flat);
        const char* value = first.get(first.mMap.keyAt(i).c_str());
        if (value == nullptr || strcmp(value, first.mMap.valueAt(i).c_str()) != 0) {
            mismatch("get", flat);
        }
        (void)first.getInt(first.mMap.keyAt(i).c_str(), 0);
    }
    if (!sameBytes(second.flatten(), flat)) mismatch("second flatten", flat);

    PlugInParameters copy;
    copy = second;
    if (!sameBytes(copy.flatten(), flat)) mismatch("copy", flat);
    first.dump(devNull, Vector<String16>());
    return 0;
}
