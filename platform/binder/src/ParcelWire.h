/*
 * What the socket transport needs of a Parcel (private to the library): its objects in
 * payload order, to flatten them for the wire, and a way to build a received Parcel from
 * bytes and translated objects.
 */
#ifndef HOST_BINDER_PARCEL_WIRE_H
#define HOST_BINDER_PARCEL_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include <binder/IBinder.h>
#include <binder/Parcel.h>

namespace android {

struct ParcelObject {
    enum Kind { BINDER, FD };
    size_t offset = 0;
    Kind kind = BINDER;
    sp<IBinder> binder;  // BINDER: may be null
    int fd = -1;         // FD: owned by the Parcel it was read from, or (assemble) given to it
};

class HostParcelAccess {
public:
    /* The Parcel's binders and descriptors, ascending by offset; descriptors stay the
     * Parcel's. */
    static std::vector<ParcelObject> objects(const Parcel& parcel);

    /* Replaces the contents of `out` by the bytes and the objects, which must lie inside them,
     * ascending and apart (the wire decoder checks that). The Parcel owns every descriptor
     * afterwards, also when it answers an error. */
    static status_t assemble(Parcel* out, const uint8_t* bytes, size_t size,
                             std::vector<ParcelObject>&& objects);
};

}  // namespace android

#endif  // HOST_BINDER_PARCEL_WIRE_H
