/*
 * Decides which files in the output folder a run may delete, and refuses to start where it would
 * replace files it cannot account for. Opening the folder reads the earlier run's list, keeps in
 * memory the names whose files still match it, and checks all other files with the program's own
 * names against the overwrite choice. Clearing then deletes the remembered names and starts a new
 * list, whose descriptor stays open so that recording can append to it. The calls therefore go in
 * that order: open, clear, then record once per finished file.
 */
#include "OutputFolder.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <set>
#include <system_error>

#include <android-base/file.h>

namespace android {
namespace camera {

namespace {

namespace fs = std::filesystem;

/* One write of a line to a file opened for appending: whole, or a failure. */
bool appendLine(int fd, const std::string& line) {
    return write(fd, line.data(), line.size()) == ssize_t(line.size());
}

/* A name of prefix, digits, suffix. */
bool isNumbered(const std::string& name, const char* prefix, const char* suffix) {
    const size_t p = strlen(prefix), s = strlen(suffix);
    // At least one digit is required: "frame-.png" is exactly prefix plus suffix, so `<=` turns it
    // away.
    if (name.size() <= p + s || name.compare(0, p, prefix) != 0 ||
        name.compare(name.size() - s, s, suffix) != 0) {
        return false;
    }
    // The first non-digit after the prefix must be where the suffix starts. In "frame-0012.png"
    // both are at 10; in "frame-1a.png" the "a" is at 7 but the suffix at 8, so it fails.
    return name.find_first_not_of("0123456789", p) == name.size() - s;
}

std::string absolute(const std::string& path) {
    std::error_code failed;
    // Works on the text alone, so "." and ".." go without links being followed; on failure the
    // path stays as given.
    const fs::path made = fs::absolute(path, failed);
    return failed ? path : made.lexically_normal().string();
}

/* "frame-0000.png and 3 more" */
std::string someOf(const std::vector<std::string>& names) {
    // Needs at least one name; the caller asks only when its set is not empty.
    std::string text = names.front();
    if (names.size() == 2) text += " and " + names[1];
    if (names.size() > 2) text += " and " + std::to_string(names.size() - 1) + " more";
    return text;
}

// Both lines start with '#', which the reader's first number conversion rejects, so they are
// skipped like any other line that does not parse.
const char kListHeader[] =
        "# imageeffect-camera: the files the last run wrote here, as inode size mtime name;\n"
        "# the next run removes those that are still as they were, and nothing else.\n";

}  // namespace

bool OutputFolder::isOwnName(const std::string& name) {
    // None of these forms can contain a slash, so a name taken from the list cannot lead out of
    // the folder.
    return name == "before-after.png" || isNumbered(name, "frame-", ".png") ||
           isNumbered(name, "still-", ".jpg");
}

bool OutputFolder::describe(const std::string& path, const std::string& name, Entry* entry) {
    struct stat st;
    // lstat looks at a link itself, so a link to a regular file is refused here. On false, *entry
    // is left untouched.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    entry->inode = st.st_ino;
    entry->size = st.st_size;
    entry->mtimeSeconds = st.st_mtim.tv_sec;
    entry->mtimeNanoseconds = st.st_mtim.tv_nsec;
    entry->name = name;
    return true;
}

/* The earlier run's list, when it is a file: a link, a pipe or a device by its name (which
 * whoever can write into the folder could put there) is no list of ours, and a pipe would
 * hold the run before its first frame. */
std::string OutputFolder::earlierList() const {
    std::string text;
    const std::string list = mPath + "/" + kListName;
    android::base::unique_fd fd(
            ::open(list.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    // The type is checked on the open descriptor, not by path again, so it is the file that gets
    // read. Each failure gives an empty list, which proves nothing.
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !android::base::ReadFdToString(fd.get(), &text)) {
        return std::string();
    }
    return text;
}

std::vector<std::string> OutputFolder::provenEarlierFiles() const {
    std::vector<std::string> proven;
    std::istringstream lines(earlierList());
    // The first well-formed line for a name decides; later ones are ignored, so a name is never
    // removed or counted twice.
    std::set<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        Entry listed;
        unsigned long long inode = 0;
        long long size = 0;
        // Room for the 255 characters the scan may store and the terminating zero.
        char name[256] = {};
        // A line cut short by a run that was killed while writing it matches nothing.
        if (sscanf(line.c_str(), "%llu %lld %lld.%ld %255s", &inode, &size,
                   &listed.mtimeSeconds, &listed.mtimeNanoseconds, name) != 5 ||
            !isOwnName(name) || !seen.insert(name).second) {
            continue;
        }
        Entry now;
        if (describe(mPath + "/" + name, name, &now) && now.inode == ino_t(inode) &&
            now.size == off_t(size) && now.mtimeSeconds == listed.mtimeSeconds &&
            now.mtimeNanoseconds == listed.mtimeNanoseconds) {
            proven.push_back(name);
        }
    }
    return proven;
}

bool OutputFolder::open(const std::string& dir, Overwrite overwrite, std::string* error) {
    std::error_code failed, looked;
    fs::create_directories(dir, failed);
    // The result is judged by whether a folder is there now; the error from making it serves only
    // for the message.
    if (!fs::is_directory(dir, looked)) {
        *error = "cannot make the output folder " + dir + ": " +
                 (fs::exists(dir, looked) ? std::string("not a folder") : failed.message());
        return false;
    }
    failed.clear();
    mPath = absolute(dir);
    if (access(mPath.c_str(), W_OK | X_OK) != 0) {
        *error = "cannot write into the output folder " + mPath + ": " + strerror(errno);
        return false;
    }
    // Read before the scan below, which needs it to tell the earlier run's files from unknown
    // ones.
    mEarlier = provenEarlierFiles();
    const std::set<std::string> earlier(mEarlier.begin(), mEarlier.end());
    std::set<std::string> unknown;
    const fs::directory_iterator end;
    for (fs::directory_iterator entry(mPath, failed); !failed && entry != end;
         entry.increment(failed)) {
        const std::string name = entry->path().filename().string();
        if (isOwnName(name) && earlier.count(name) == 0) unknown.insert(name);
    }
    // A failed step also ends the loop, so without this check a half-read folder would pass as
    // fully checked.
    if (failed) {
        *error = "cannot read the output folder " + mPath + ": " + failed.message();
        return false;
    }
    // With kAllowed the unknown files stay out of mEarlier: clearing does not remove them, and
    // they go only if the run writes their names.
    if (!unknown.empty() && overwrite != Overwrite::kAllowed) {
        const bool one = unknown.size() == 1;
        *error = mPath + " holds " +
                 someOf(std::vector<std::string>(unknown.begin(), unknown.end())) +
                 ", which no earlier run of imageeffect-camera is known to have written (" +
                 kListName + " does not name " + (one ? "it" : "them") + " unchanged), and " +
                 "this run would replace " + (one ? "it" : "those of them it writes") +
                 ": move " + (one ? "it" : "them") + " or choose another folder with -o" +
                 (overwrite == Overwrite::kNever ? std::string()
                                                 : std::string(", or let the run replace ") +
                                                           (one ? "it" : "them") + " with -y");
        return false;
    }
    return true;
}

long OutputFolder::clearEarlierRun(std::string* error) {
    long removed = 0;
    // Files go before the old list does: a run stopped in this loop leaves that list in place, so
    // the next one can still prove the rest. A file already gone counts as removed.
    for (const std::string& name : mEarlier) {
        const std::string path = mPath + "/" + name;
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            *error = "cannot remove what an earlier run wrote: " + path + ": " + strerror(errno);
            return -1;
        }
        ++removed;
    }
    mEarlier.clear();
    const std::string list = mPath + "/" + kListName;
    mList.reset(createFreshFile(list, O_APPEND));
    if (mList.get() < 0 || !appendLine(mList.get(), kListHeader)) {
        *error = "cannot write " + list + ": " + strerror(errno);
        return -1;
    }
    return removed;
}

bool OutputFolder::record(const std::string& name, std::string* error) {
    Entry entry;
    // Taken as the file is now; a later change to its size or time makes the next run keep it.
    if (!describe(mPath + "/" + name, name, &entry)) {
        *error = mPath + "/" + name + ": not there to list";
        return false;
    }
    char line[512];
    // 5000 ns after second 1700 becomes "1700.000005000", and the reader's %ld gives 5000 back.
    snprintf(line, sizeof(line), "%llu %lld %lld.%09ld %s\n",
             static_cast<unsigned long long>(entry.inode), static_cast<long long>(entry.size),
             entry.mtimeSeconds, entry.mtimeNanoseconds, name.c_str());
    // One write per line, appended: a run killed at any point leaves whole lines before it.
    if (mList.get() < 0 || !appendLine(mList.get(), line)) {
        *error = mPath + "/" + kListName + ": cannot write: " + strerror(errno);
        return false;
    }
    return true;
}

int createFreshFile(const std::string& path, int flags) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | flags,
                  0666);
}

bool checkOutputFile(const std::string& what, const std::string& path, Overwrite overwrite,
                     std::string* error) {
    struct stat st;
    // stat follows links, so a link to a folder counts as a folder. A dangling link fails here,
    // and O_EXCL then refuses it below.
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *error = what + " " + path + ": is a folder";
            return false;
        }
        if (overwrite != Overwrite::kAllowed) {
            *error = what + " " + path + ": exists" +
                     (overwrite == Overwrite::kNever ? ", and --no-overwrite keeps it"
                                                     : "; -y replaces it");
            return false;
        }
        if (access(path.c_str(), W_OK) != 0) {
            *error = what + " " + path + ": cannot replace: " + strerror(errno);
            return false;
        }
        return true;
    }
    // Made and removed again: the one sure way to know that the run will be able to.
    android::base::unique_fd probe(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (probe.get() < 0) {
        *error = what + " " + path + ": cannot create: " + strerror(errno);
        return false;
    }
    // O_EXCL means this call made the file, so only its own empty probe is removed.
    unlink(path.c_str());
    return true;
}

}  // namespace camera
}  // namespace android
