/*
 * A plug-in's parameters: a set of text keys with text values, kept sorted by key.
 *
 * Flattened text form (what apps send through IImageEffect::setParameters and receive from
 * getParameters):
 *
 *     key=value;key=value;...
 *
 * Entries are separated by ';' and a key from its value by the first unescaped '='. A
 * backslash escapes the next character, so '=', ';' and '\' inside a key or value are written
 * as "\=", "\;" and "\\". Every key and value, empty ones included, round-trips through
 * flatten() and unflatten(). Entries come out in key order. Reading is forgiving: an entry
 * without '=' and a dangling backslash at the end are dropped, and the rest is kept. A key
 * that appears twice keeps its last value. The text ends at its first NUL byte, if any.
 *
 * The member layout is shared with plug-in modules, which receive the set by pointer:
 * a KeyedVector<String8, String8>, then one String8; no virtual functions.
 */
#ifndef IMAGEEFFECT_PLUGINPARAMETERS_H
#define IMAGEEFFECT_PLUGINPARAMETERS_H

#include <utils/Errors.h>
#include <utils/KeyedVector.h>
#include <utils/String16.h>
#include <utils/String8.h>
#include <utils/Vector.h>

namespace android {

class PlugInParameters {
public:
    PlugInParameters();
    /* Same as the default constructor followed by unflatten(params). */
    explicit PlugInParameters(const String8& params);
    ~PlugInParameters();

    PlugInParameters(const PlugInParameters& other);
    PlugInParameters& operator=(const PlugInParameters& other);

    /* Replaces the whole set with what the text holds. */
    void unflatten(const String8& params);
    String8 flatten() const;

    /* Convenience accessors for modules and apps. */
    void set(const char* key, const char* value);
    /* The value of key, or null when there is none. Valid until the set changes. */
    const char* get(const char* key) const;
    /* The value parsed as a decimal int, or defaultValue when absent or not a number. */
    int getInt(const char* key, int defaultValue) const;
    void remove(const char* key);
    size_t size() const;

    /* Writes one line per entry, "    <key> = <value>\n", in key order; nothing for an empty
     * set. Always NO_ERROR. */
    status_t dump(int fd, const Vector<String16>& args) const;

    KeyedVector<String8, String8> mMap;
    /* Reserved for the flattened text; starts empty. */
    String8 mFlattened;
};

}  // namespace android

#endif  // IMAGEEFFECT_PLUGINPARAMETERS_H
