/*
 * The watch's reading of a plug-in folder (PluginWatch): which writes make a reload and when.
 * A real service in this process with the plug-in loaded from the watched folder (the first
 * entry of LD_LIBRARY_PATH), real files written the ways builds write them.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FixtureControl.h"
#include "ImageEffectService.h"
#include "PluginWatch.h"
#include "ServiceTestSupport.h"

using namespace android;
using namespace android::camera;
using namespace imageeffect_test;

namespace {

std::string pluginFolder() {
    const char* path = getenv("LD_LIBRARY_PATH");
    const std::string all = path != nullptr ? path : "";
    return all.substr(0, all.find(':'));
}

std::string buildFile(const char* build) {
    return std::string(RELOADEE_BUILD_DIR) + "/" + build + ".so";
}

std::string readAll(const std::string& path) {
    std::string bytes;
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) return bytes;
    char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), file)) > 0) bytes.append(chunk, got);
    fclose(file);
    return bytes;
}

/* A build written under its final name, slowly: unlinked first (a new file, as a linker
 * writes it), then half of it, a pause longer than the watch's quiet time, the rest. */
void writeSlowly(const std::string& path, const char* build, int pauseMs) {
    const std::string bytes = readAll(buildFile(build));
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    ASSERT_GE(fd, 0);
    const size_t half = bytes.size() / 2;
    ASSERT_EQ(ssize_t(half), write(fd, bytes.data(), half));
    usleep(pauseMs * 1000);
    ASSERT_EQ(ssize_t(bytes.size() - half), write(fd, bytes.data() + half, bytes.size() - half));
    close(fd);
}

void renameInto(const std::string& folder, const char* build, const std::string& name) {
    const std::string staged = folder + "/.staged";
    std::filesystem::copy_file(buildFile(build), staged,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(staged, folder + "/" + name);
}

class PluginWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        fixture::reset();
        folder = pluginFolder();
        std::filesystem::create_directories(folder);
        renameInto(folder, "build1", "libplugin_reloadee.so");
        service = new ImageEffectService();
        effect = service->load_ImageEffect_Plugin(app.clientInService, String8("reloadee"));
        ASSERT_NE(nullptr, effect.get());
        effect->setParameters(String8("level=5;stamp=1"));
        watch = std::make_unique<PluginWatch>(service, std::vector<std::string>{folder},
                                              [this](const PluginReload& reload) {
                                                  std::lock_guard<std::mutex> guard(mLock);
                                                  mReloads.push_back(reload);
                                              });
        std::string error;
        ASSERT_TRUE(watch->start(&error)) << error;
    }
    void TearDown() override {
        watch.reset();
        service->unloadAllPlugin();
    }

    std::vector<PluginReload> reloads() {
        std::lock_guard<std::mutex> guard(mLock);
        return mReloads;
    }
    /* Waits (bounded) for the count-th report; then three quiet times more, so that a report
     * that should not come has had its chance. */
    std::vector<PluginReload> settledReloads(size_t count) {
        for (int i = 0; i < 6000 && reloads().size() < count; ++i) usleep(10000);
        usleep(3 * PluginWatch::kQuietNs / 1000);
        return reloads();
    }
    int32_t walkResult() {
        QZ_Media_Plugin_Packet packet = makePacket(1);
        service->processDataFromCameraClient(&packet);
        return packet.result;
    }

    std::string folder;
    App app;
    sp<ImageEffectService> service;
    sp<IImageEffect> effect;
    std::unique_ptr<PluginWatch> watch;

private:
    std::mutex mLock;
    std::vector<PluginReload> mReloads;
};

// A writer that pauses mid-file for longer than the quiet time is still writing: the reload
// waits for its close, and comes once.
TEST_F(PluginWatchTest, FileStillBeingWrittenWaitsForItsClose) {
    writeSlowly(folder + "/libplugin_reloadee.so", "build2",
                int(4 * PluginWatch::kQuietNs / 1000000));
    const std::vector<PluginReload> done = settledReloads(1);
    ASSERT_EQ(1u, done.size());
    EXPECT_TRUE(done[0].loaded) << done[0].error;
    EXPECT_EQ("reloadee", done[0].name);
    EXPECT_EQ(folder + "/libplugin_reloadee.so", done[0].file);
    EXPECT_EQ(2005, walkResult());
    EXPECT_NE(std::string::npos, done[0].describe().find("reloaded reloadee in "));
}

// A build written whole into a file without a name (O_TMPFILE) and then linked in: created
// with its bytes, nothing more comes, and it reloads.
TEST_F(PluginWatchTest, FileLinkedInWholeReloads) {
    const std::string bytes = readAll(buildFile("build2"));
    const int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0755);
    if (fd < 0) GTEST_SKIP() << "no O_TMPFILE in " << folder;
    ASSERT_EQ(ssize_t(bytes.size()), write(fd, bytes.data(), bytes.size()));
    const std::string target = folder + "/libplugin_reloadee.so";
    unlink(target.c_str());
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    ASSERT_EQ(0, linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW));
    close(fd);
    const std::vector<PluginReload> done = settledReloads(1);
    ASSERT_EQ(1u, done.size());
    EXPECT_TRUE(done[0].loaded) << done[0].error;
    EXPECT_EQ(2005, walkResult());
}

// Builds in quick succession (a build's several steps on one file) give one reload, of the
// last; a file of a plug-in nobody loaded, and a linker's temporary file, give none.
TEST_F(PluginWatchTest, BurstGivesOneReloadOfTheLastBuild) {
    renameInto(folder, "broken", "libplugin_reloadee.so");
    renameInto(folder, "build1", "libplugin_reloadee.so");
    renameInto(folder, "build2", "libplugin_reloadee.so");
    renameInto(folder, "build1", "libplugin_notloaded.so");
    renameInto(folder, "build1", "libplugin_reloadee.so.tmp");
    const std::vector<PluginReload> done = settledReloads(1);
    ASSERT_EQ(1u, done.size());
    EXPECT_TRUE(done[0].loaded) << done[0].error;
    EXPECT_EQ(2005, walkResult());
}

// A broken build is reported with the loader's reason; the next one loads.
TEST_F(PluginWatchTest, BrokenBuildIsReportedAndTheNextLoads) {
    renameInto(folder, "broken", "libplugin_reloadee.so");
    std::vector<PluginReload> done = settledReloads(1);
    ASSERT_EQ(1u, done.size());
    EXPECT_FALSE(done[0].loaded);
    EXPECT_NE(std::string::npos,
              done[0].describe().find("undefined symbol: reloadee_function_no_library_defines"))
            << done[0].describe();
    EXPECT_EQ(0, walkResult());
    renameInto(folder, "build2", "libplugin_reloadee.so");
    done = settledReloads(2);
    ASSERT_EQ(2u, done.size());
    EXPECT_TRUE(done[1].loaded) << done[1].error;
    EXPECT_EQ(2005, walkResult());
}

}  // namespace
