// Camera import: the catalog of a camera's files with opaque tokens, their
// previews, and downloads into per-token staging folders.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

#include "bridge.hpp"
#include "common/time_uuid.hpp"
#include "paths.hpp"

namespace camlink {

namespace {

std::string stringOr(const nlohmann::json& request, const char* key, std::string fallback) {
    auto it = request.find(key);
    if (it == request.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

// The part after the last full stop of the name's last component; a leading
// full stop alone (a hidden name) is not an extension.
std::string pathExtension(const std::string& name) {
    // Trailing slashes go first, so "DCIM/IMG.CR2/" gives "CR2". A name ending in a full stop
    // gives an empty string, the same as having no extension.
    std::string n = name;
    while (n.size() > 1 && n.back() == '/') n.pop_back();
    auto slash = n.find_last_of('/');
    if (slash != std::string::npos) n = n.substr(slash + 1);
    auto dot = n.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return "";
    return n.substr(dot + 1);
}

// Changes only A to Z, whatever the locale, so the bytes of a UTF-8 name outside ASCII stay as
// they are.
std::string asciiLower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Packs three bytes into 24 bits and writes them as four 6-bit digits. One or two bytes left over
// are padded with "=": "Ma" becomes "TWE=" and "M" becomes "TQ==".
std::string base64(const std::string& bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // This is the exact output length: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Without the cast, a byte of 0x80 or more could be negative where char is signed, and its
    // sign bits would overwrite the neighbouring digits.
    auto b = [&bytes](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    if (std::size_t rest = bytes.size() - i) {
        unsigned v = b(i) << 16;
        if (rest == 2) v |= b(i + 1) << 8;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += rest == 2 ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// An absent date becomes 0, so the JSON field is a number in either case.
double millis(const std::optional<double>& seconds) { return seconds ? *seconds * 1000.0 : 0.0; }

// "file://[host]/path" with percent escapes; none when it does not read as
// a file URL.
std::optional<std::string> fileURLPath(const std::string& text) {
    const std::string prefix = "file://";
    if (text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::string rest = text.substr(prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string path;
    for (std::size_t i = slash; i < rest.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(rest[i]);
        // Spaces, control characters and these marks must arrive percent-escaped; one in raw form
        // rejects the whole text. Bytes from 0x80 up pass through.
        if (c <= 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
            c == '{' || c == '|' || c == '}')
            return std::nullopt;
        if (c == '?' || c == '#') break;
        if (c == '%') {
            // Both digits must be present and hexadecimal before the conversion below, because
            // std::stoi throws on text it cannot read. A text ending in "%4" is rejected here.
            if (i + 2 >= rest.size() || !std::isxdigit(static_cast<unsigned char>(rest[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(rest[i + 2])))
                return std::nullopt;
            path += static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16));
            i += 2;
            continue;
        }
        path += static_cast<char>(c);
    }
    // An escape of %00 decodes to a NUL, which would cut the path short in the C file calls.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return path;
}

// Text made up of blanks alone comes back empty, which the download path lookup treats as no
// reported name.
std::string trimmed(const std::string& s) {
    auto isSpace = [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    std::size_t a = 0, b = s.size();
    while (a < b && isSpace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && isSpace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

// A token names a folder inside the destination and nothing else.
std::string stagingComponent(const std::string& token) {
    // Separators become underscores, so "a/b" turns into "a_b". The empty name, "." and ".." would
    // name the destination or its parent, so they get a prefix: ".." becomes "_..".
    std::string c = token;
    std::replace(c.begin(), c.end(), '/', '_');
    std::replace(c.begin(), c.end(), '\0', '_');
    if (c.empty() || c == "." || c == "..") c = "_" + c;
    return c;
}

}  // namespace

// State of one download request, shared by the chain of callbacks that works through it. The pairs
// are taken from the catalog at the start, so a catalog rebuilt in the meantime does not change
// which files the job fetches. `index` is the file in progress, and `results` gains one entry as
// each file ends, in the same order as the pairs.
struct CameraBridge::ImportJob {
    std::vector<std::pair<std::string, CameraItemRef>> pairs;
    CameraDeviceRef camera;
    std::string destination;
    std::string requestId;
    std::size_t index = 0;
    Json results = Json::array();
};

// Gives the camera only when it is known, attached, has an open session and is marked ready.
// Otherwise it has already sent the failure reply, so a caller that gets null must return without
// answering again.
CameraDeviceRef CameraBridge::importCamera(const std::string& cameraId, const std::string& requestId) {
    auto camera = findCamera(cameraId);
    if (camera && isAttached(camera) && camera->properties().hasOpenSession && ready_.count(cameraId)) return camera;
    failure(requestId, "The camera is disconnected or is still preparing its file catalog.");
    return nullptr;
}

// Builds the token map and the JSON listing together, then replaces the camera's stored catalog as
// a whole. A token from an earlier listing therefore works only if the new one produces it again:
// handle-based tokens recur while the handle stays the same, whereas UUID tokens are new each
// time. A camera without a media list gets an empty catalog.
Json CameraBridge::rebuildImportCatalog(const CameraDeviceRef& camera) {
    std::map<std::string, CameraItemRef> catalog;
    Json entries = Json::array();
    const auto& media = camera->properties().mediaFiles;
    if (media) {
        for (const auto& item : *media) {
            if (!item || !item->isFile) continue;
            // The fallback name has no extension, so an item without a name is left out by the
            // check below.
            const std::string name = item->name.value_or("camera-file");
            const std::string extension = asciiLower(pathExtension(name));
            if (extension.empty()) continue;
            // Handle 42 gives "ptp-42"; a zero handle gives a UUID. If two items share a handle,
            // the second also gets a UUID, so it does not replace the first in the map.
            std::string token =
                item->ptpObjectHandle != 0 ? "ptp-" + std::to_string(item->ptpObjectHandle) : common::newUUID();
            while (catalog.count(token)) token = common::newUUID();
            catalog[token] = item;
            // The first date present wins: EXIF, then the file's own, then the item's, with the
            // creation date as the last resort.
            std::optional<double> modified = item->exifModificationDate   ? item->exifModificationDate
                                             : item->fileModificationDate ? item->fileModificationDate
                                             : item->modificationDate     ? item->modificationDate
                                                                          : item->creationDate;
            // Falls back to the date chosen above, so an item with nothing but a modification date
            // of 10 seconds reports 10000 for both fields.
            std::optional<double> created = item->exifCreationDate   ? item->exifCreationDate
                                            : item->fileCreationDate ? item->fileCreationDate
                                            : item->creationDate     ? item->creationDate
                                                                     : modified;
            Json entry;
            entry["token"] = token;
            entry["name"] = name;
            entry["extension"] = extension;
            entry["raw"] = item->isRaw;
            entry["size"] = item->fileSize;
            entry["modifiedAt"] = millis(modified);
            entry["createdAt"] = millis(created);
            entry["width"] = item->width;
            entry["height"] = item->height;
            entry["fingerprint"] = item->fingerprint.value_or("");
            entries.push_back(std::move(entry));
        }
    }
    importCatalogs_[identifier(*camera)] = std::move(catalog);
    return entries;
}

// The listing sent here carries the tokens that preview and download requests must quote, since
// those handlers look files up in the stored catalog and not by name.
void CameraBridge::handleImportCatalog(const std::string& id, const nlohmann::json& request) {
    auto camera = importCamera(stringOr(request, "cameraId", ""), id);
    if (!camera) return;
    Json payload = cameraPayload(camera);
    Json files = rebuildImportCatalog(camera);
    response(id, Json{{"camera", std::move(payload)}, {"files", std::move(files)}});
}

void CameraBridge::handleImportThumbnail(const std::string& id, const nlohmann::json& request) {
    const std::string cameraId = stringOr(request, "cameraId", "");
    auto camera = importCamera(cameraId, id);
    if (!camera) return;
    const std::string token = stringOr(request, "token", "");
    auto catalog = importCatalogs_.find(cameraId);
    if (catalog == importCatalogs_.end() || !catalog->second.count(token)) {
        failure(id, "Refresh the camera import list and try again.");
        return;
    }
    CameraItemRef file = catalog->second.at(token);
    // The answer may come after the bridge is gone, so the callback holds a weak pointer and locks
    // it only once it runs on the event thread.
    std::weak_ptr<CameraBridge*> weak = self_;
    // The loop is captured as a bare pointer and used before the weak pointer is checked, so it
    // must outlive any callback still pending.
    EventLoop* loop = &loop_;
    camera->requestThumbnailData(
        file, [weak, loop, id](std::optional<std::string> data, std::optional<std::string> error) {
            loop->post([weak, id, data = std::move(data), error = std::move(error)] {
                auto self = weak.lock();
                if (!self) return;
                CameraBridge& bridge = **self;
                // A preview that is missing or empty without an error is not a failure: the reply
                // is then an empty object.
                if (error) bridge.failure(id, "Could not read the camera preview: " + *error);
                else if (data && !data->empty())
                    bridge.response(id, Json{{"mimeType", "image/jpeg"}, {"base64", base64(*data)}});
                else bridge.response(id, Json::object());
            });
        });
}

// Checks the whole request before any file is asked for: every token must be in the catalog and
// the destination folder must be creatable, or one failure answers it all. After that, errors of
// single files are reported within the results.
void CameraBridge::handleImportDownload(const std::string& id, const nlohmann::json& request) {
    const std::string cameraId = stringOr(request, "cameraId", "");
    auto camera = importCamera(cameraId, id);
    if (!camera) return;
    std::vector<std::string> tokens;
    if (auto it = request.find("tokens"); it != request.end() && it->is_array()) {
        // One element that is not a string leaves the list empty, so the request is refused below
        // instead of being carried out in part.
        bool allStrings = true;
        for (const auto& t : *it) allStrings = allStrings && t.is_string();
        if (allStrings)
            for (const auto& t : *it) tokens.push_back(t.get<std::string>());
    }
    const std::string directory = stringOr(request, "directory", "");
    if (tokens.empty() || directory.empty()) {
        failure(id, "Choose at least one camera photograph to import.");
        return;
    }
    // Repeats are dropped while the order of first appearance is kept: a, b, a becomes a, b.
    // Otherwise the same file would be fetched twice into one staging folder.
    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (auto& t : tokens)
        if (seen.insert(t).second) unique.push_back(t);
    auto job = std::make_shared<ImportJob>();
    auto catalog = importCatalogs_.find(cameraId);
    if (catalog != importCatalogs_.end()) {
        for (const auto& t : unique) {
            auto f = catalog->second.find(t);
            if (f != catalog->second.end()) job->pairs.emplace_back(t, f->second);
        }
    }
    // Fewer pairs than tokens means that a token was not found; with three tokens and two matches,
    // nothing is downloaded.
    if (job->pairs.size() < unique.size()) {
        failure(id, "The camera catalog changed. Refresh the importer and try again.");
        return;
    }
    if (auto err = createDirectories(directory)) {
        failure(id, "Could not prepare the camera import folder: " + *err);
        return;
    }
    job->camera = camera;
    job->destination = standardizedPath(directory);
    job->requestId = id;
    downloadImportFiles(job);
}

// Starts the download at `index` and returns. The completion posts a task that records the
// outcome, advances `index` and calls this method again, so a job has one download in flight at a
// time and the call stack does not grow with the number of files. Past the last pair, it sends the
// collected results as the reply.
void CameraBridge::downloadImportFiles(const std::shared_ptr<ImportJob>& job) {
    if (job->index >= job->pairs.size()) {
        response(job->requestId, Json{{"files", job->results}});
        return;
    }
    const auto& [token, file] = job->pairs[job->index];
    // A folder for each token keeps apart files that share a name, such as two IMG_0001.JPG from
    // different camera folders.
    const std::string staging = joinPath(job->destination, stagingComponent(token));
    // A staging folder that cannot be created ends the whole job, and results gathered so far are
    // not sent.
    if (auto err = createDirectories(staging)) {
        failure(job->requestId, "Could not prepare the camera import folder: " + *err);
        return;
    }
    // Only the last component of the camera's name is used, so a name such
    // as "../x" or "/etc/x" cannot place the file outside its staging folder.
    const std::string fileName = file->name ? lastPathComponent(*file->name).value_or("camera-file") : "camera-file";
    DownloadOptions options;
    options.downloadsDirectory = staging;
    options.saveAsFilename = fileName;
    std::weak_ptr<CameraBridge*> weak = self_;
    EventLoop* loop = &loop_;
    job->camera->requestImportDownload(
        file, options,
        [weak, loop, job, fileName, staging](std::optional<std::string> reported, std::optional<std::string> error) {
            loop->post([weak, job, fileName, staging, reported = std::move(reported), error = std::move(error)] {
                auto self = weak.lock();
                if (!self) return;
                CameraBridge& bridge = **self;
                // A lost camera ends the job with a single failure reply, even if this file
                // arrived, since the remaining ones could not be fetched.
                if (!bridge.isAttached(job->camera)) {
                    bridge.failure(job->requestId, "The camera was disconnected during import.");
                    return;
                }
                // `index` still points at the file this callback belongs to, because it moves only
                // at the end of this task.
                const std::string& token = job->pairs[job->index].first;
                Json result;
                // A failed file becomes an entry with an "error" field in place of "path", and the
                // job carries on with the next one.
                if (error) {
                    result = Json{{"token", token},
                                  {"name", fileName},
                                  {"error", "Could not import " + fileName + ": " + *error}};
                } else if (auto path = resolvedImportDownloadPath(reported.value_or(""), fileName, staging)) {
                    result = Json{{"token", token}, {"path", *path}, {"name", fileName}};
                } else {
                    result = Json{{"token", token},
                                  {"name", fileName},
                                  {"error", "The camera reported " + fileName +
                                                " as downloaded, but no completed file was found."}};
                }
                job->results.push_back(std::move(result));
                // Emitted before `index` moves, hence the + 1: the third of five files reports 3
                // of 5. Failed files count as completed too.
                bridge.emit(Json{{"type", "camera-import-progress"},
                                 {"requestId", job->requestId},
                                 {"name", fileName},
                                 {"completed", job->index + 1},
                                 {"total", job->pairs.size()}});
                job->index += 1;
                bridge.downloadImportFiles(job);
            });
        });
}

// Finds where a download ended up. The reported name is tried first, then the requested name in
// the staging folder; if neither leads to an existing file, the folder itself is searched.
std::optional<std::string> CameraBridge::resolvedImportDownloadPath(const std::string& reportedName,
                                                                    const std::string& fileName,
                                                                    const std::string& stagingFolder) {
    std::vector<std::string> candidates;
    const std::string reported = trimmed(reportedName);
    if (!reported.empty()) {
        if (auto url = fileURLPath(reported)) candidates.push_back(*url);
        else if (reported[0] == '/') candidates.push_back(reported);
        else candidates.push_back(joinPath(stagingFolder, reported));
    }
    candidates.push_back(joinPath(stagingFolder, fileName));
    for (const auto& c : candidates) {
        // A NUL would end the C string early, and stat would then test a different path.
        if (c.find('\0') != std::string::npos) continue;
        const std::string path = standardizedPath(c);
        struct stat st {};
        // Anything but a folder is accepted here, and symbolic links are followed; the search
        // below uses lstat and keeps regular files only.
        if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return path;
    }
    // The deleter closes the folder on every return path below.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(stagingFolder.c_str()), ::closedir);
    if (!dir) return std::nullopt;
    std::vector<std::string> kept;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name.empty() || name[0] == '.') continue;
        struct stat st {};
        if (::lstat(joinPath(stagingFolder, name).c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) kept.push_back(name);
    }
    std::sort(kept.begin(), kept.end());
    for (const auto& name : kept)
        if (name == fileName) return standardizedPath(joinPath(stagingFolder, name));
    // A lone file is accepted under whatever name it has: when "A.JPG" is expected, a single
    // "a.jpg" is returned. With several files and no exact match the choice would be a guess, so
    // there is no result.
    if (kept.size() == 1) return standardizedPath(joinPath(stagingFolder, kept[0]));
    return std::nullopt;
}

}  // namespace camlink
