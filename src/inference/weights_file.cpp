// Writing and reading the weights file, atomically and all-or-nothing.
#include "inference/weights_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tavik {

namespace {

// Saves and loads parameter values with their label statistics as one binary file. Saving sends
// the data through one shared writer by either of two routes: a regular or new target is written
// to a temporary file beside it, synced and renamed over it, while a device or pipe is written
// directly. Loading parses everything into local buffers, comparing counts and sizes with the
// caller's parameters, and changes those only once the end of the file is confirmed. File owns the
// stream on both sides and closes it when an exception leaves early.
class File {
public:
    explicit File(std::FILE* f) : f_(f) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        if (f_ != nullptr) std::fclose(f_);
    }
    std::FILE* get() const { return f_; }
    // Closes now and reports whether everything buffered reached the file.
    bool close() {
        // The pointer is cleared before fclose because a stream is gone even when closing it
        // fails; the destructor would otherwise close it a second time.
        std::FILE* f = f_;
        f_ = nullptr;
        return std::fclose(f) == 0;
    }

private:
    std::FILE* f_;
};

// Call this straight after the failing operation: a later fclose or unlink may overwrite errno.
std::string errno_text() { return std::strerror(errno); }

}  // namespace

namespace {

// Writes the whole file to `f`; false when any write or the flush fails.
bool write_weights(std::FILE* f, const std::vector<Parameter*>& params, LabelStats stats) {
    bool ok = true;
    auto write = [&](const void* data, size_t bytes) {
        // After the first failure, ok short-circuits the remaining writes, so errno still
        // describes that failure. Zero bytes skip fwrite, since an empty vector may hand over a
        // null pointer.
        ok = ok && (bytes == 0 || std::fwrite(data, 1, bytes, f) == bytes);
    };
    const uint64_t count = params.size();
    // Two parameters of 6 and 2 floats give 16 bytes of count and statistics, then 8 + 24 and 8 +
    // 8 bytes, 64 in total.
    write(&count, sizeof count);
    write(&stats.mean, sizeof stats.mean);
    write(&stats.std, sizeof stats.std);
    for (const Parameter* param : params) {
        const uint64_t n = param->data.size();
        write(&n, sizeof n);
        write(param->data.data(), n * sizeof(float));
    }
    return ok && std::fflush(f) == 0;
}

[[noreturn]] void throw_write_failed(const std::string& path, const std::string& reason) {
    throw std::runtime_error("save_weights: write failed for " + path + (reason.empty() ? "" : ": " + reason));
}

// Devices, pipes and other non-regular targets cannot be replaced by a rename: write them in place.
void save_in_place(const std::string& path, const std::vector<Parameter*>& params, LabelStats stats) {
    File file(std::fopen(path.c_str(), "wb"));
    if (file.get() == nullptr) throw std::runtime_error("save_weights: cannot open " + path);
    const bool written = write_weights(file.get(), params, stats);
    const std::string reason = written ? "" : errno_text();
    // close comes first in the condition so that it runs even after a failed write. When only the
    // close fails, reason is empty and the message carries no cause.
    if (!file.close() || !written) throw_write_failed(path, reason);
}

}  // namespace

void save_weights_file(const std::string& path, const std::vector<Parameter*>& params, LabelStats stats) {
    // Replace the file a symlink points to, not the link itself.
    std::string target = path;
    // realpath fails for a path that does not exist yet; target then stays as given and a new file
    // is created. On success it returns a malloc'ed string, hence the free.
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        target = resolved;
        std::free(resolved);
        struct stat info {};
        if (::stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            save_in_place(path, params, stats);
            return;
        }
    }

    // The temporary name shares the target's directory because rename cannot cross file systems.
    // mkstemp overwrites the six X characters in place.
    std::string tmp = target + ".tmpXXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) throw std::runtime_error("save_weights: cannot open " + path);
    // mkstemp creates 0600; give the file the mode a plain create would have.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);

    // Once fdopen succeeds the stream owns fd, and closing the stream closes it; only the failure
    // branch may close fd by hand.
    File file(::fdopen(fd, "wb"));
    if (file.get() == nullptr) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw std::runtime_error("save_weights: cannot open " + path);
    }
    // write_weights flushes the stdio buffer first, so fsync covers all the bytes. Both precede
    // the rename, so the target name never moves to unsynced data.
    bool ok = write_weights(file.get(), params, stats) && ::fsync(fd) == 0;
    const std::string reason = ok ? "" : errno_text();
    ok = file.close() && ok;
    if (!ok) {
        ::unlink(tmp.c_str());
        throw_write_failed(path, reason);
    }
    // Until this call the old file is untouched, and POSIX rename swaps it in one step.
    if (std::rename(tmp.c_str(), target.c_str()) != 0) {
        const std::string why = errno_text();
        ::unlink(tmp.c_str());
        throw_write_failed(path, why);
    }
}

void load_weights_file(const std::string& path, const std::vector<Parameter*>& params, LabelStats& stats) {
    File file(std::fopen(path.c_str(), "rb"));
    if (file.get() == nullptr) throw std::runtime_error("load_weights: cannot open " + path);
    auto read = [&](void* data, size_t bytes) { return bytes == 0 || std::fread(data, 1, bytes, file.get()) == bytes; };

    // A count cut short reads as 0, as an empty file does.
    uint64_t count = 0;
    const bool have_count = read(&count, sizeof count);
    if (!have_count) {
        if (std::ferror(file.get())) throw std::runtime_error("load_weights: cannot open " + path);
        count = 0;
    }
    if (count != params.size()) {
        throw std::runtime_error("load_weights: parameter count mismatch (" + std::to_string(count) + " vs " +
                                 std::to_string(params.size()) + ")");
    }
    LabelStats loaded;
    // An empty file read for zero parameters passes the count comparison as 0 == 0; have_count
    // still rejects it here.
    if (!have_count || !read(&loaded.mean, sizeof loaded.mean) || !read(&loaded.std, sizeof loaded.std)) {
        throw std::runtime_error("load_weights: file truncated");
    }

    std::vector<std::vector<float>> values(params.size());
    for (size_t p = 0; p < params.size(); ++p) {
        uint64_t n = 0;
        if (!read(&n, sizeof n)) throw std::runtime_error("load_weights: file truncated");
        // Compared before the resize, so a corrupt n cannot request a huge allocation.
        if (n != params[p]->data.size()) throw std::runtime_error("load_weights: parameter size mismatch");
        values[p].resize(n);
        if (!read(values[p].data(), n * sizeof(float))) throw std::runtime_error("load_weights: file truncated");
    }
    // fgetc returns EOF both at the end of the file and on a read error; the ferror check below
    // tells them apart.
    if (std::fgetc(file.get()) != EOF)
        throw std::runtime_error("load_weights: unexpected data after the last parameter");
    if (std::ferror(file.get())) throw std::runtime_error("load_weights: read failed for " + path);

    // Copy in place: the parameters keep their storage.
    for (size_t p = 0; p < params.size(); ++p) std::copy(values[p].begin(), values[p].end(), params[p]->data.begin());
    stats = loaded;
}

}  // namespace tavik
