/*
 * The host end of the module callbacks: JPEG and sound requests go to the chain, every other
 * event (but the service's own unload notice) and all data to the app that loaded the plug-in.
 */
#define LOG_TAG "ImageEffectClient"

#include "IEPlugIn.h"
#include "ImageEffectClient.h"
#include "ImageEffectLog.h"
#include "SchedulePoint.h"

namespace android {

void ImageEffectClient::notifyCallback(unsigned int msgType, void* data, unsigned int ext1,
                                       unsigned int ext2, void* cookie) {
    IE_SCHEDULE_POINT();
    if (cookie == nullptr) return;
    // No reference is taken: a module calls back only while its object lives.
    ImageEffectClient* client = static_cast<ImageEffectClient*>(cookie);
    switch (msgType) {
        case IEPLUGIN_MSG_PLAY_SOUND:
            client->statistics().soundRequested();
            if (client->mChain != nullptr) client->mChain->soundRequested();
            return;
        case IEPLUGIN_MSG_JPEG_ENCODE:
            if (data == nullptr) {
                IE_ERROR("plugin %s asked for a JPEG without a packet; ignored",
                         client->mPlugName.c_str());
                return;
            }
            client->statistics().jpegRequested();
            if (client->mChain != nullptr) {
                client->mChain->jpegRequested(static_cast<QZ_Media_Plugin_Packet*>(data), client);
            }
            return;
        case IEPLUGIN_MSG_PLUGIN_UNLOADED:
            // The service's word to the app alone (it sends it itself): from a module it
            // would tell of an unload that never happened.
            IE_ERROR("plugin %s raised the service's unload notice; dropped",
                     client->mPlugName.c_str());
            return;
        default:
            if (client->mRemote == nullptr) return;
            client->statistics().eventRelayed();
            client->mRemote->onNotify(static_cast<int32_t>(msgType),
                                      String8(data ? static_cast<const char*>(data) : ""),
                                      static_cast<int32_t>(ext1), static_cast<int32_t>(ext2));
            return;
    }
}

void ImageEffectClient::dataCallback(unsigned int msgType, const sp<IMemory>& memory,
                                     unsigned int ext1, unsigned int ext2, void* cookie) {
    IE_SCHEDULE_POINT();
    if (cookie == nullptr) return;
    ImageEffectClient* client = static_cast<ImageEffectClient*>(cookie);
    if (client->mRemote == nullptr) return;
    client->statistics().eventRelayed();
    client->mRemote->onData(static_cast<int32_t>(msgType), memory, static_cast<int32_t>(ext1),
                            static_cast<int32_t>(ext2));
}

}  // namespace android
