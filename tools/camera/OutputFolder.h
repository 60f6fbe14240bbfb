/*
 * Where a run's outputs go, and what it may replace or remove there.
 *
 * The output folder (-o DIR) holds the pictures of the last run. A new run removes what the
 * run before it wrote, so that frames of an earlier, longer run do not pass for this one's,
 * and it removes nothing it cannot prove it wrote: each run lists the files it wrote in
 * DIR/.imageeffect-camera-files, one line per file as soon as the file is whole (its inode,
 * size, modification time and name), and the next run removes a listed file only when all
 * four still match. A file the user rewrote, or put there under one of this program's names,
 * is kept; and only this program's own names are ever removed, whatever the list says.
 *
 * A file by one of this program's names that no list accounts for would be replaced if the
 * run writes that name: the run refuses to start unless -y allows it. So does a --video file
 * that exists, as ffmpeg does. Every output path is checked before the first frame, so that
 * a run never ends with "cannot write" after all its work.
 */
#ifndef IMAGEEFFECT_CAMERA_OUTPUTFOLDER_H
#define IMAGEEFFECT_CAMERA_OUTPUTFOLDER_H

#include <sys/types.h>

#include <string>
#include <vector>

#include <android-base/unique_fd.h>

namespace android {
namespace camera {

/* What may be done to outputs that exist. */
enum class Overwrite {
    kRefuse,   // the default: the run does not start
    kAllowed,  // -y
    kNever,    // --no-overwrite: as the default, said on the command line
};

class OutputFolder {
public:
    /* The list of what a run wrote, in the folder. */
    static constexpr const char* kListName = ".imageeffect-camera-files";

    OutputFolder() = default;
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    /* Makes the folder (and its parents) and looks at what is in it, changing nothing there.
     * False with a reason when it cannot be made or written, or when it holds files by this
     * program's names that no earlier run is known to have written and overwrite is not
     * kAllowed. */
    bool open(const std::string& dir, Overwrite overwrite, std::string* error);
    /* The folder's absolute path. */
    const std::string& path() const { return mPath; }
    /* Removes what the earlier run wrote and starts this run's list; the count removed, -1
     * with a reason. */
    long clearEarlierRun(std::string* error);
    /* Lists a file this run wrote, by its name in the folder, once it is whole. */
    bool record(const std::string& name, std::string* error);

    /* Whether the name is one this program writes into the folder (camera.log aside, which
     * each run replaces). */
    static bool isOwnName(const std::string& name);

private:
    struct Entry {
        ino_t inode = 0;
        off_t size = 0;
        long long mtimeSeconds = 0;
        long mtimeNanoseconds = 0;
        std::string name;
    };
    std::string earlierList() const;
    /* The earlier run's entries that still match their files. */
    std::vector<std::string> provenEarlierFiles() const;
    static bool describe(const std::string& path, const std::string& name, Entry* entry);

    std::string mPath;
    std::vector<std::string> mEarlier;
    android::base::unique_fd mList;
};

/* Opens path for writing as a file of this run's own, as every name the program writes in the
 * output folder is: what had the name (a partial file of a killed run, or a link that someone
 * who can write into the folder put there, to a file of theirs or of the user's) is removed,
 * never followed or written through, and a name made again meanwhile fails the open (EEXIST)
 * instead. flags: more open flags, such as O_APPEND. The descriptor, or -1 with errno. */
int createFreshFile(const std::string& path, int flags = 0);

/* Whether an output file named on the command line (what: "--video") can be written at path
 * before the run makes anything: a folder is refused, an existing file unless overwrite is
 * kAllowed, and a new one must be creatable (made and removed again to see). */
bool checkOutputFile(const std::string& what, const std::string& path, Overwrite overwrite,
                     std::string* error);

}  // namespace camera
}  // namespace android

#endif  // IMAGEEFFECT_CAMERA_OUTPUTFOLDER_H
