#include "PlugInParameters.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "WriteFully.h"

namespace android {

namespace {

const char kEntrySeparator = ';';
const char kKeyValueSeparator = '=';
const char kEscape = '\\';

bool needsEscape(char c) {
    return c == kEntrySeparator || c == kKeyValueSeparator || c == kEscape;
}

void appendEscaped(std::string& out, const String8& text) {
    const char* bytes = text.c_str();
    for (size_t i = 0; i < text.length(); ++i) {
        if (needsEscape(bytes[i])) {
            out.push_back(kEscape);
        }
        out.push_back(bytes[i]);
    }
}

// One entry of the text, split at its first unescaped '=' and unescaped on the way. Both
// buffers only ever hold bytes of the input, so parsing never grows beyond the input's size.
struct EntryParser {
    std::string key;
    std::string value;
    bool sawSeparator = false;

    void reset() {
        key.clear();
        value.clear();
        sawSeparator = false;
    }

    void take(char c) { (sawSeparator ? value : key).push_back(c); }
};

// Modules read keys and values as C strings and String8 orders keys by strcmp, so a byte
// after a NUL could never be told apart: the text ends at its first NUL.
size_t textLength(const String8& text) {
    return strnlen(text.c_str(), text.length());
}

}  // namespace

PlugInParameters::PlugInParameters() {}

PlugInParameters::PlugInParameters(const String8& params) {
    unflatten(params);
}

PlugInParameters::~PlugInParameters() {}

PlugInParameters::PlugInParameters(const PlugInParameters& other)
    : mMap(other.mMap), mFlattened(other.mFlattened) {}

PlugInParameters& PlugInParameters::operator=(const PlugInParameters& other) {
    if (this != &other) {
        mMap = other.mMap;
        mFlattened = other.mFlattened;
    }
    return *this;
}

void PlugInParameters::unflatten(const String8& params) {
    mMap.clear();

    const char* text = params.c_str();
    const size_t length = textLength(params);
    EntryParser entry;
    // Reserving once keeps the per-byte appends from reallocating; never more than the input.
    entry.key.reserve(length);
    entry.value.reserve(length);

    auto finishEntry = [&]() {
        // An entry without '=' has no value to keep: dropped.
        if (entry.sawSeparator) {
            mMap.replaceValueFor(String8(entry.key.data(), entry.key.size()),
                                 String8(entry.value.data(), entry.value.size()));
        }
        entry.reset();
    };

    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == kEscape) {
            // A backslash at the very end escapes nothing and is dropped.
            if (i + 1 < length) {
                entry.take(text[++i]);
            }
        } else if (c == kEntrySeparator) {
            finishEntry();
        } else if (c == kKeyValueSeparator && !entry.sawSeparator) {
            entry.sawSeparator = true;
        } else {
            entry.take(c);
        }
    }
    finishEntry();
}

String8 PlugInParameters::flatten() const {
    std::string out;
    for (size_t i = 0; i < mMap.size(); ++i) {
        if (i > 0) {
            out.push_back(kEntrySeparator);
        }
        appendEscaped(out, mMap.keyAt(i));
        out.push_back(kKeyValueSeparator);
        appendEscaped(out, mMap.valueAt(i));
    }
    return String8(out.data(), out.size());
}

void PlugInParameters::set(const char* key, const char* value) {
    if (key == nullptr) {
        return;
    }
    mMap.replaceValueFor(String8(key), String8(value != nullptr ? value : ""));
}

const char* PlugInParameters::get(const char* key) const {
    if (key == nullptr) {
        return nullptr;
    }
    ssize_t index = mMap.indexOfKey(String8(key));
    return index >= 0 ? mMap.valueAt(static_cast<size_t>(index)).c_str() : nullptr;
}

int PlugInParameters::getInt(const char* key, int defaultValue) const {
    const char* value = get(key);
    if (value == nullptr || *value == '\0') {
        return defaultValue;
    }
    char* end = nullptr;
    errno = 0;
    long parsed = strtol(value, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < INT_MIN || parsed > INT_MAX) {
        return defaultValue;
    }
    return static_cast<int>(parsed);
}

void PlugInParameters::remove(const char* key) {
    if (key != nullptr) {
        mMap.removeItem(String8(key));
    }
}

size_t PlugInParameters::size() const {
    return mMap.size();
}

status_t PlugInParameters::dump(int fd, const Vector<String16>& /*args*/) const {
    for (size_t i = 0; i < mMap.size(); ++i) {
        String8 line("    ");
        line.append(mMap.keyAt(i));
        line.append(" = ");
        line.append(mMap.valueAt(i));
        line.append("\n");
        // A reader that went away must not turn a dump into an error for the service.
        if (!writeFully(fd, line.c_str(), line.length())) {
            break;
        }
    }
    return NO_ERROR;
}

}  // namespace android
