/*
 * The name the daemon publishes the image-effect service under on its service manager, and
 * the name apps look it up by. The host camera publishes its in-process service under the
 * same name.
 */
#ifndef IMAGEEFFECT_DAEMON_SERVICENAME_H
#define IMAGEEFFECT_DAEMON_SERVICENAME_H

namespace android {

constexpr char kImageEffectServiceName[] = "imageeffect";

}  // namespace android

#endif  // IMAGEEFFECT_DAEMON_SERVICENAME_H
